"""Many threads calling the module while others rebind what it uses: the
module globals it resolves at each call, the class's __init__ and its
defaults, and the attributes of a shared instance. Every call gives the
result of the old or the new binding; nothing raises, nothing crashes. Runs
on a module object of its own, for a bounded time (VANTORRA_STRESS_SECONDS)."""

import datetime
import json
import os
import re
import secrets
import threading
import time
import types

import pytest

pytestmark = pytest.mark.threads

SECONDS = float(os.environ.get("VANTORRA_STRESS_SECONDS", "2"))
CALLERS = 8
CODE = re.compile(r"(\d{8}[-/]?)?[A-Z0-9xyz]{0,9}")


def alternatives(module):
    """For each rebound name, the bindings it alternates between: each gives
    a well-formed result."""
    fixed_date = types.SimpleNamespace(date=types.SimpleNamespace(today=lambda: datetime.date(2024, 1, 2)))
    same_json = types.SimpleNamespace(dumps=json.dumps, loads=json.loads)
    first_choice = types.SimpleNamespace(choice=lambda characters: characters[0])
    original_init = module.UniCodeGenerator.__init__

    def interpreted_init(self, prefix_date=True, random_length=6, charset="xyz", separator="/"):
        original_init(self, prefix_date, random_length, charset, separator)

    return {
        "secrets": (secrets, first_choice),
        "datetime": (datetime, fixed_date),
        "json": (json, same_json),
        "__init__": (original_init, interpreted_init),
        "__defaults__": (original_init.__defaults__, (False, 9, "xyz", "/"), (True, 0, "A", "")),
    }


# With __init__ left alone, the class stays on its own call path for the whole
# run, while its defaults and the globals change under it.
@pytest.mark.parametrize("rebind_init", [True, False], ids=["init-rebound", "init-kept"])
def test_calls_while_other_threads_rebind_what_they_use(fresh_module, fast_switching, rebind_init):
    module = fresh_module()
    cls = module.UniCodeGenerator
    choices = alternatives(module)
    original_init = choices["__init__"][0]
    if not rebind_init:
        del choices["__init__"]
    shared = cls(random_length=4, charset="ABC")
    stop = threading.Event()
    failures = []
    calls = [0] * CALLERS

    def rebind(name):
        index = 0
        options = choices[name]
        while not stop.is_set():
            value = options[index % len(options)]
            if name == "__init__":
                cls.__init__ = value
            elif name == "__defaults__":
                original_init.__defaults__ = value
            else:
                setattr(module, name, value)
            index += 1

    def change_attributes():
        settings = [("charset", "XYZ"), ("charset", ["x", "y"]), ("random_length", 9),
                    ("random_length", 0), ("separator", "/"), ("prefix_date", False),
                    ("prefix_date", True), ("charset", "ABC")]  # fmt: skip
        index = 0
        while not stop.is_set():
            setattr(shared, *settings[index % len(settings)])
            index += 1

    def call(slot):
        document = {"名": [1, 2.5, None], "k": list(range(20))}
        encoded = json.dumps(document, separators=(",", ":"), ensure_ascii=False).encode()
        deadline = time.monotonic() + SECONDS
        try:
            while time.monotonic() < deadline:
                for code in (cls().generate(), cls(random_length=3).generate(), shared.generate()):
                    assert CODE.fullmatch(code), code
                assert module.json_dumps_bytes(document) == encoded
                assert module.json_loads_bytes(encoded) == document
                calls[slot] += 1
        except BaseException as error:  # reported by the test
            failures.append(error)

    names = [*choices, None]
    rebinders = [
        threading.Thread(target=rebind, args=(name,)) if name else threading.Thread(target=change_attributes)
        for name in names
    ]
    callers = [threading.Thread(target=call, args=(slot,)) for slot in range(CALLERS)]
    for thread in rebinders + callers:
        thread.start()
    for thread in callers:
        thread.join()
    stop.set()
    for thread in rebinders:
        thread.join()
    assert failures == []
    assert all(count > 0 for count in calls), calls
