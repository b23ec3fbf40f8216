"""Redeeming codes, and what the ledger says of a code.

A typed code is first read through each campaign's shape (case, look-alike
characters, spacing), to the text that was issued. Redemption is one
conditional UPDATE a code (WHERE not redeemed and not void), a batch of
codes a transaction; the rows it changed are the codes redeemed by this
call. When no row changes, one read says why.
"""

import getpass
import socket
from collections.abc import Iterable, Iterator
from dataclasses import dataclass

from vantorra_strings.ledger import records
from vantorra_strings.ledger.description import canonical, shape_of
from vantorra_strings.ledger.records import CodeState
from vantorra_strings.ledger.store import Store
from vantorra_strings.shape import Shape

BATCH = 1000  # codes a transaction


@dataclass(frozen=True)
class Outcome:
    typed: str
    verdict: str  # "redeemed", "already redeemed (...)", "void", "not issued"
    redeemed: bool


def default_redeemer() -> str:
    try:
        user = getpass.getuser()
    except (KeyError, OSError):
        user = "unknown"
    return f"{user}@{socket.gethostname()}"


class Resolver:
    """Turns typed codes into the texts the ledger holds."""

    def __init__(self, store: Store) -> None:
        self.store = store
        self.shapes: list[Shape] = [shape_of(text) for text in store.campaign_shapes().values()]

    def keys(self, typed: list[str]) -> list[str]:
        forms = [self._forms(text) for text in typed]
        ambiguous = [form for form in forms if len(form) > 1]
        known: set[str] = set()
        if ambiguous:
            known = set(self.store.states(sorted({code for form in ambiguous for code in form})))
        result = []
        for text, form in zip(typed, forms, strict=True):
            held = [code for code in form if code in known]
            result.append(held[0] if held else form[0] if form else text)
        return result

    def _forms(self, text: str) -> list[str]:
        forms = [text.strip()]
        for shape in self.shapes:
            code = canonical(shape, text)
            if code is not None and code not in forms:
                forms.append(code)
        return forms


def _why(state: CodeState | None) -> str:
    if state is None:
        return "not issued"
    if state.voided_at is not None:
        return "void"
    return f"already redeemed ({state.redeemed_at} by {state.redeemed_by})"


def redeem(store: Store, typed: Iterable[str], by: str, batch: int = BATCH) -> Iterator[Outcome]:
    store.refuse_if_moved()
    resolver = Resolver(store)
    pending: list[str] = []

    def settle() -> Iterator[Outcome]:
        keys = resolver.keys(pending)
        distinct = set(keys)
        done = store.redeem_batch(sorted(distinct), records.now(), by)
        repeated = {key for key in done if keys.count(key) > 1} if len(distinct) < len(keys) else set()
        states = store.states(sorted((distinct - done) | repeated)) if len(done) < len(keys) else {}
        used: set[str] = set()
        for text, key in zip(pending, keys, strict=True):
            if key in done and key not in used:
                used.add(key)
                yield Outcome(text, "redeemed", True)
            else:
                yield Outcome(text, _why(states.get(key)), False)

    for text in typed:
        pending.append(text)
        if len(pending) >= batch:
            yield from settle()
            pending = []
    if pending:
        yield from settle()


def status(store: Store, typed: list[str]) -> list[str]:
    """For verify: "issued", "redeemed", "void" or "not issued" for each code."""
    keys = Resolver(store).keys(typed)
    states = store.states(sorted(set(keys)))
    verdicts = []
    for key in keys:
        state = states.get(key)
        if state is None:
            verdicts.append("not issued")
        elif state.voided_at is not None:
            verdicts.append("void")
        elif state.redeemed_at is not None:
            verdicts.append("redeemed")
        else:
            verdicts.append("issued")
    return verdicts
