"""`ledger import FILE --campaign NAME`: codes issued before the ledger, from
the command's own output files (text, CSV or JSON), recorded as one run of
kind imported.

Every line must be a code of the campaign's shape: a file with any other
line is refused before anything goes in, so that nothing is left out
without a word. Codes the ledger already holds are counted and left as
they are.
"""

import csv
import json
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import IO

from vantorra_strings.ledger import records
from vantorra_strings.ledger.description import canonical, describe, shape_of
from vantorra_strings.ledger.errors import CampaignMismatch
from vantorra_strings.ledger.runs import check_campaign
from vantorra_strings.ledger.store import Store
from vantorra_strings.shape import Shape

CHUNK = 100_000  # codes a transaction
BYTE_ORDER_MARK = "\ufeff"


@dataclass(frozen=True)
class Imported:
    run: int
    read: int
    added: int  # the others were in the ledger already


def lines_of(stream: IO[str]) -> Iterator[tuple[int, str]]:
    """(line number, text) of each code in one of the command's output files."""
    first = stream.readline().removeprefix(BYTE_ORDER_MARK)
    header = first.strip()
    if header == "[":  # the command's JSON: one string a line
        for number, line in enumerate(stream, 2):
            text = line.strip().removesuffix(",")
            if text and text != "]":
                try:
                    value = json.loads(text)
                except ValueError:
                    value = None
                yield number, value if isinstance(value, str) else text
        return
    if header == "code":  # the command's CSV
        for number, row in enumerate(csv.reader(stream), 2):
            if row:
                yield number, row[0] if len(row) == 1 else ",".join(row)
        return
    if header:
        yield 1, header
    for number, line in enumerate(stream, 2):
        if line.strip():
            yield number, line.strip()


def _checked(shape: Shape, name: str, stream: IO[str]) -> tuple[int, set[str | None]]:
    """How many codes the file holds and their days; refuses any other line."""
    count, days = 0, set()
    for number, text in lines_of(stream):
        code = canonical(shape, text)
        if code is None:
            raise CampaignMismatch(
                f"{name!r}, line {number:,}: {text[:40]!r} is not a code of the campaign's shape"
            )
        days.add(shape.read(code).date if shape.date else None)  # type: ignore[union-attr]
        count += 1
    if not count:
        raise CampaignMismatch(f"{name!r} holds no codes")
    return count, days


def import_codes(
    store: Store, campaign: str, shape: Shape, name: str, open_file: Callable[[str], IO[str]]
) -> Imported:
    """Imports the codes of the file `name` (opened anew by `open_file` for
    each pass) into `campaign`, of `shape` unless the campaign has one."""
    recorded = store.campaign_shape(campaign)
    if recorded is not None:
        shape = shape_of(recorded)
    else:
        check_campaign(store, campaign, shape)
    with open_file(name) as stream:
        count, days = _checked(shape, name, stream)
    day = next(iter(days)) if len(days) == 1 else None
    run = store.start_run(campaign, describe(shape), day, count, records.IMPORTED)
    added = 0
    with open_file(name) as stream:
        chunk: list[str] = []
        for _, text in lines_of(stream):
            chunk.append(canonical(shape, text))  # type: ignore[arg-type]
            if len(chunk) == CHUNK:
                added += len(store.add_chunk(run, sorted(set(chunk))))
                chunk = []
        if chunk:
            added += len(store.add_chunk(run, sorted(set(chunk))))
    store.finish_run(run, records.COMPLETE)
    return Imported(run, count, added)
