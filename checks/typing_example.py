"""A small use of the module's API, type-checked with mypy against its stubs."""

import datetime

from vantorra.utils.strings import UniCodeGenerator, json_dumps_bytes, json_loads_bytes


def order_number(day: datetime.date) -> str:
    return UniCodeGenerator(random_length=4).generate(day)


def invitation_code() -> str:
    generator = UniCodeGenerator(prefix_date=False, random_length=8)
    generator.charset = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
    return generator.generate()


def round_trip(payload: dict[str, object]) -> dict[str, object]:
    data: bytes = json_dumps_bytes(payload)
    return json_loads_bytes(bytearray(data))


if __name__ == "__main__":
    print(order_number(datetime.date.today()), invitation_code(), round_trip({"a": [1, 2]}))
