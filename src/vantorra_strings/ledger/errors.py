"""The ledger's two kinds of refusal."""


class LedgerError(Exception):
    """The ledger cannot be used as asked (unreachable, not a ledger, a newer
    schema, read-only, moved, an unknown run): one line, exit status 1. The
    text never holds a password."""


class CampaignMismatch(Exception):
    """A run that does not fit its campaign (another shape): exit status 2."""
