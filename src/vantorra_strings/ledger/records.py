"""What the ledger hands back: runs, and the state of one code."""

import datetime
from dataclasses import dataclass

DRAWING, COMPLETE, FAILED = "drawing", "complete", "failed"
STATES = (DRAWING, COMPLETE, FAILED)
DRAWN, IMPORTED = "drawn", "imported"


@dataclass(frozen=True)
class Run:
    id: int
    campaign: str
    kind: str
    state: str
    started_at: str
    finished_at: str | None
    host: str
    process: int
    day: str | None
    requested: int
    issued: int
    voided_at: str | None

    FIELDS = (
        "id, campaign, kind, state, started_at, finished_at, host, process, day, requested, issued, voided_at"
    )


@dataclass(frozen=True)
class CodeState:
    code: str
    campaign: str
    run: int
    redeemed_at: str | None
    redeemed_by: str | None
    voided_at: str | None


@dataclass(frozen=True)
class Tally:
    """One line of `ledger stats`: a campaign's run and its codes."""

    campaign: str
    run: int
    state: str
    issued: int
    redeemed: int
    voided: int


def now() -> str:
    """The time as the ledger stores it: UTC, ISO 8601, to the second."""
    return datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%dT%H:%M:%SZ")
