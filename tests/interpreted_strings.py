"""The module vantorra.utils.strings written as plain interpreted Python.

It is the baseline of the benchmarks and the oracle of the differential
tests: every statement stands on the line that the compiled module reports
for it in traceback entries, so that the entries of both can be compared.
The texts a user meets (messages, printed lines) are the module's own;
the docstrings are shortened. Keep every statement on its line.
"""









# ruff: noqa
import hashlib
import base64
import datetime
import json
import secrets
import string
from typing import Any, Dict, Optional

from vantorra.security.base64s import b64encode
from vantorra.security.md5s import md5

class UniCodeGenerator:
    """
    创建随机码，日期前缀 + 随机码
    """







    def __init__(
        self,
        prefix_date: bool = True,
        random_length: int = 6,
        charset: str = string.ascii_uppercase + string.digits,
        separator: str = "-",
    ):
        """
        构建UniCodeGenerator实例
        """









        self.prefix_date = prefix_date
        self.random_length = random_length
        self.charset = charset
        self.separator = separator

    def generate(self, date: datetime.date = None) -> str:
        """
        创建唯一短码
        """






        if self.prefix_date:
            if date is None:
                date = datetime.date.today()
            prefix = date.strftime("%Y%m%d")
        else:
            prefix = None

        random_part = "".join(secrets.choice(self.charset) for _ in range(self.random_length))

        return f"{prefix if prefix else ''}{self.separator if prefix else ''}{random_part}"



def json_dumps_bytes(obj: Dict[str, Any]) -> bytes:
    """将 dict 序列化为紧凑 UTF-8 JSON bytes。"""
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8")

def json_loads_bytes(b: bytes) -> Dict[str, Any]:
    """将 UTF-8 JSON bytes 解析为 dict，并进行基本类型校验。"""
    if not isinstance(b, (bytes, bytearray)):
        raise TypeError("json_loads_bytes 入参必须是 bytes/bytearray")
    try:
        obj = json.loads(bytes(b).decode("utf-8"))
    except Exception as e:
        raise ValueError(f"JSON 解码失败: {e}") from e
    if not isinstance(obj, dict):
        raise ValueError("JSON 根节点需为对象（dict）")
    return obj







if __name__ == "__main__":
    print("=== 测试 get_md5 ===")

    test_values = ["hello world", "", 12345, None]
    for val in test_values:
        success, result = md5(val)
        print(f"MD5({val!r}) -> {result} (success={success})")

        success16, result16 = md5(val, length=16)
        print(f"MD5-16({val!r}) -> {result16} (success={success16})")

    print("\n=== 测试 get_base64 ===")
    for val in test_values:
        result = b64encode(str(val).encode())
        print(f"Base64({val!r}) -> {result}")
