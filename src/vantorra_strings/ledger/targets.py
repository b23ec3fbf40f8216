"""What --ledger names: an SQLite file or a PostgreSQL server.

A plain path or sqlite:///path is an SQLite file (sqlite:////abs/path and
sqlite:///relative/path, as the usual URL convention has it); a
postgresql:// or postgres:// URL is a server, in libpq's own URL syntax.
A URL is shown only with its password replaced by ***.
"""

import re
from dataclasses import dataclass
from urllib.parse import unquote

from vantorra_strings.ledger.errors import LedgerError

ENVIRONMENT_VARIABLE = "VANTORRA_LEDGER"
SQLITE_SCHEME = "sqlite:///"
POSTGRES_SCHEMES = ("postgresql://", "postgres://")
HIDDEN = "***"

# user:password@ in the authority, and password=... among the parameters.
_USERINFO_PASSWORD = re.compile(r"^(postgres(?:ql)?://[^:/@?#]*:)([^@/?#]*)(@)")
_PARAMETER_PASSWORD = re.compile(r"([?&]password=)([^&#]*)", re.IGNORECASE)


@dataclass(frozen=True)
class Target:
    kind: str  # "sqlite" or "postgresql"
    location: str  # the file path, or the URL as given
    shown: str  # for messages: the path, or the URL without its password

    def passwords(self) -> list[str]:
        """The password texts to keep out of any message."""
        found = [match.group(2) for match in (_USERINFO_PASSWORD.search(self.location),) if match]
        found += [match.group(2) for match in _PARAMETER_PASSWORD.finditer(self.location)]
        return [text for secret in found if secret for text in {secret, unquote(secret)}]

    def scrub(self, text: str) -> str:
        """`text` in one line, with the target's password hidden."""
        for secret in self.passwords():
            text = text.replace(secret, HIDDEN)
        return " ".join(text.split())


def redact(url: str) -> str:
    url = _USERINFO_PASSWORD.sub(lambda match: match.group(1) + HIDDEN + match.group(3), url)
    return _PARAMETER_PASSWORD.sub(lambda match: match.group(1) + HIDDEN, url)


def parse(text: str) -> Target:
    if not text:
        raise LedgerError("the ledger target is empty")
    if text.startswith(POSTGRES_SCHEMES):
        return Target("postgresql", text, redact(text))
    if text.startswith(SQLITE_SCHEME):
        path = text[len(SQLITE_SCHEME) :]
        if not path:
            raise LedgerError(f"the ledger target {text!r} names no file")
        return Target("sqlite", path, path)
    if re.match(r"^[A-Za-z][A-Za-z0-9+.-]*://", text):
        raise LedgerError(
            f"the ledger target {redact(text)!r} is neither a file, sqlite:///PATH nor a postgresql:// URL"
        )
    return Target("sqlite", text, text)
