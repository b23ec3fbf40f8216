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
    """Finds the code the ledger holds for a typed text that it does not
    hold as typed: the text read through each campaign's shape."""

    def __init__(self, store: Store) -> None:
        self.store = store
        self.shapes: list[Shape] = [shape_of(text) for text in store.campaign_shapes().values()]

    def held_forms(self, texts: Iterable[str]) -> dict[str, CodeState]:
        """For each of `texts` (none of which the ledger holds as typed) that
        one campaign's shape reads as a code the ledger holds: that code's
        state."""
        forms = {text: self._forms(text) for text in texts}
        wanted = sorted({form for candidates in forms.values() for form in candidates})
        if not wanted:
            return {}
        known = self.store.states(wanted)
        found = {}
        for text, candidates in forms.items():
            held = [known[form] for form in candidates if form in known]
            if held:
                found[text] = held[0]
        return found

    def _forms(self, text: str) -> list[str]:
        forms: list[str] = []
        for shape in self.shapes:
            code = canonical(shape, text)
            if code is not None and code != text and code not in forms:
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
        # As typed first: codes read from a file are nearly always exact.
        texts = [text.strip() for text in pending]
        distinct = set(texts)
        when = records.now()
        done = store.redeem_batch(sorted(distinct), when, by)
        states = store.states(sorted(distinct - done)) if len(done) < len(distinct) else {}
        unknown = [text for text in distinct - done if text not in states]
        meant = {text: state.code for text, state in resolver.held_forms(unknown).items()}
        if meant:
            retyped = set(meant.values())
            done |= store.redeem_batch(sorted(retyped - done), when, by)
            states.update(store.states(sorted(retyped)))
        keys = [meant.get(text, text) for text in texts]
        repeated = {key for key in done if keys.count(key) > 1} if len(set(keys)) < len(keys) else set()
        if repeated:
            states.update(store.states(sorted(repeated)))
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
    texts = [text.strip() for text in typed]
    states = store.states(sorted(set(texts)))
    states.update(Resolver(store).held_forms({text for text in texts if text not in states}))
    verdicts = []
    for text in texts:
        state = states.get(text)
        if state is None:
            verdicts.append("not issued")
        elif state.voided_at is not None:
            verdicts.append("void")
        elif state.redeemed_at is not None:
            verdicts.append("redeemed")
        else:
            verdicts.append("issued")
    return verdicts
