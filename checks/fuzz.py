"""Coverage-guided fuzzing (atheris) of the module's entry points.

    checks/fuzz.sh [seconds per target]      builds, then runs both targets

or, with an extension built for it (see checks/fuzz.sh):

    python checks/fuzz.py json_loads [--seconds N]
    python checks/fuzz.py generate [--seconds N]

json_loads feeds arbitrary bytes to json_loads_bytes, which must return a dict
or raise its ValueError. generate builds a UniCodeGenerator from arbitrary
attribute values and calls generate, which must return a str or raise one of
the exceptions the module documents for bad attributes. Anything else, or a
crash, stops the fuzzer with the failing input. The seed corpus lives in
checks/fuzz_corpus/<target>; new inputs go to a scratch copy, so the
repository is not changed by a run. Built with clang's -fsanitize=fuzzer-no-link
(and AddressSanitizer), the extension's own branches guide the fuzzer.
"""

import argparse
import datetime
import os
import shutil
import sys
import tempfile

import atheris

from vantorra.utils import strings

HERE = os.path.dirname(os.path.abspath(__file__))
DECODE_PREFIX = "JSON 解码失败: "
ROOT_ERROR = "JSON 根节点需为对象（dict）"


def fuzz_json_loads(data):
    try:
        result = strings.json_loads_bytes(data)
    except ValueError as error:
        message = str(error)
        if message != ROOT_ERROR and not message.startswith(DECODE_PREFIX):
            raise
        return
    if not isinstance(result, dict):
        raise AssertionError(f"not a dict: {result!r}")
    # What parses must survive the way back.
    assert strings.json_loads_bytes(bytearray(strings.json_dumps_bytes(result))) == result


class Truthless:
    def __bool__(self):
        raise ArithmeticError("no truth")


def pick_value(provider, kind):
    """An attribute value of a chosen shape, good or bad."""
    choice = provider.ConsumeIntInRange(0, 7)
    if choice == 0:
        return provider.ConsumeIntInRange(-5, 64)
    if choice == 1:
        return provider.ConsumeUnicodeNoSurrogates(provider.ConsumeIntInRange(0, 8))
    if choice == 2:
        return provider.ConsumeBool()
    if choice == 3:
        return None
    if choice == 4:
        return provider.ConsumeFloat()
    if choice == 5:
        return [provider.ConsumeUnicodeNoSurrogates(1) for _ in range(provider.ConsumeIntInRange(0, 4))]
    if choice == 6:
        return provider.ConsumeBytes(provider.ConsumeIntInRange(0, 4))
    return Truthless() if kind == "prefix_date" else provider.ConsumeIntInRange(-(2**70), 2**70)


# What generate may raise for bad attribute values: the index protocol, the
# draws (an empty charset, non-str items), the truth test, and a length too
# large to hold.
GENERATE_ERRORS = (TypeError, IndexError, ArithmeticError, MemoryError, KeyError)


def fuzz_generate(data):
    provider = atheris.FuzzedDataProvider(data)
    generator = strings.UniCodeGenerator.__new__(strings.UniCodeGenerator)
    for name in ("prefix_date", "random_length", "charset", "separator"):
        setattr(generator, name, pick_value(provider, name))
    # Keep each run short: any length is drawn in full (as interpreted code
    # would, until memory runs out), so cap it.
    if isinstance(generator.random_length, int) and generator.random_length > 256:
        generator.random_length = 256
    date = datetime.date(2000 + provider.ConsumeIntInRange(0, 99), 1, 1) if provider.ConsumeBool() else None
    try:
        code = generator.generate(date)
    except GENERATE_ERRORS:
        return
    if not isinstance(code, str):
        raise AssertionError(f"not a str: {code!r}")


TARGETS = {"json_loads": fuzz_json_loads, "generate": fuzz_generate}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("target", choices=TARGETS)
    parser.add_argument("--seconds", type=int, default=60, help="time budget of the run")
    arguments, libfuzzer_arguments = parser.parse_known_args()
    seeds = os.path.join(HERE, "fuzz_corpus", arguments.target)
    scratch = tempfile.mkdtemp(prefix=f"fuzz-{arguments.target}-")
    for name in os.listdir(seeds):
        shutil.copy(os.path.join(seeds, name), scratch)
    atheris.Setup(
        [
            sys.argv[0],
            f"-max_total_time={arguments.seconds}",
            "-print_final_stats=1",
            *libfuzzer_arguments,
            scratch,
        ],
        TARGETS[arguments.target],
    )
    atheris.Fuzz()


if __name__ == "__main__":
    main()
