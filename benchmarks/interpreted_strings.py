"""The module's behaviour written as plain interpreted Python: the baseline of
the benchmarks, and a second opinion for results and messages."""

import base64  # noqa: F401  (bound, as in the extension, but unused)
import datetime
import hashlib  # noqa: F401
import json
import secrets
import string
from typing import Any, Dict, Optional  # noqa: F401

from vantorra.security.base64s import b64encode  # noqa: F401
from vantorra.security.md5s import md5  # noqa: F401


class UniCodeGenerator:
    """Date prefix, separator and a random part drawn with secrets."""

    def __init__(
        self,
        prefix_date: bool = True,
        random_length: int = 6,
        charset: str = string.ascii_uppercase + string.digits,
        separator: str = "-",
    ):
        self.prefix_date = prefix_date
        self.random_length = random_length
        self.charset = charset
        self.separator = separator

    def generate(self, date: datetime.date = None) -> str:
        if self.prefix_date:
            if date is None:
                date = datetime.date.today()
            prefix = date.strftime("%Y%m%d")
        else:
            prefix = None
        random_part = "".join(secrets.choice(self.charset) for _ in range(self.random_length))
        return f"{prefix if prefix else ''}{self.separator if prefix else ''}{random_part}"


def json_dumps_bytes(obj: Dict[str, Any]) -> bytes:
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def json_loads_bytes(b: bytes) -> Dict[str, Any]:
    if not isinstance(b, (bytes, bytearray)):
        raise TypeError("json_loads_bytes 入参必须是 bytes/bytearray")
    try:
        obj = json.loads(bytes(b).decode("utf-8"))
    except Exception as e:
        raise ValueError(f"JSON 解码失败: {e}") from e
    if not isinstance(obj, dict):
        raise ValueError("JSON 根节点需为对象（dict）")
    return obj
