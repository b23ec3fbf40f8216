"""Type information for the extension module vantorra.utils.strings."""

import base64 as base64
import datetime as datetime
import hashlib as hashlib
import json as json
import secrets as secrets
import string as string
from typing import Any as Any
from typing import Dict as Dict
from typing import Optional as Optional

from vantorra.security.base64s import b64encode as b64encode
from vantorra.security.md5s import md5 as md5

class UniCodeGenerator:
    """Short codes: an optional date prefix, a separator and a random part."""

    prefix_date: object
    random_length: int
    charset: str
    separator: str
    def __init__(
        self,
        prefix_date: bool = True,
        random_length: int = 6,
        charset: str = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
        separator: str = "-",
    ) -> None: ...
    def generate(self, date: Optional[datetime.date] = None) -> str: ...

def json_dumps_bytes(obj: Dict[str, Any]) -> bytes: ...
def json_loads_bytes(b: bytes | bytearray) -> Dict[str, Any]: ...
