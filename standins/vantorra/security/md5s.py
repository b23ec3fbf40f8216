"""MD5 digests of text, returned as (success flag, digest text or None)."""

import base64
import hashlib
from typing import Any, Optional, Tuple


def md5(text: Any, length: int = 32, hex: bool = True) -> Tuple[bool, Optional[str]]:
    """MD5 digest of ``text`` (a str, or any value, taken as its str text).

    ``length`` 32 gives the full digest, 16 its middle half (the common short
    form). ``hex`` chooses hexadecimal text, else the Base64 text of the raw
    digest bytes. None, or a length other than 16 and 32, gives (False, None).
    """
    if text is None or length not in (16, 32):
        return False, None
    digest = hashlib.md5(str(text).encode("utf-8")).digest()
    if length == 16:
        digest = digest[4:12]
    if hex:
        return True, digest.hex()
    return True, base64.b64encode(digest).decode("ascii")
