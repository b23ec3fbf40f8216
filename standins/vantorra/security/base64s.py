"""Base64 text of bytes."""

import base64


def b64encode(data: bytes) -> str:
    """The standard Base64 text of ``data`` (bytes or another bytes-like object)."""
    return base64.b64encode(data).decode("ascii")
