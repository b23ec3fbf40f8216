"""Threads sharing the module's objects, and the module in subinterpreters."""

import json
import os
import re
import sys
import textwrap
import threading

import pytest

pytestmark = pytest.mark.threads

THREADS = 16
CALLS_PER_THREAD = 300


def run_threads(worker, count):
    errors = []
    barrier = threading.Barrier(count)

    def guarded(index):
        barrier.wait()
        try:
            worker(index)
        except BaseException as error:  # reported by the test
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


def test_generate_on_a_shared_instance_while_its_attributes_change(strings, fast_switching):
    generator = strings.UniCodeGenerator(random_length=4, charset="ABC")
    settings = [
        ("charset", "ABC"), ("charset", "xyz"), ("charset", ["p", "q"]),
        ("random_length", 4), ("random_length", 9), ("random_length", 2.0), ("random_length", 0),
        ("separator", "-"), ("separator", "/"), ("separator", ""),
        ("prefix_date", True), ("prefix_date", False),
    ]  # fmt: skip
    shape = re.compile(r"(\d{8}[-/]?)?[ABCxyzpq]{0,9}")
    stop = threading.Event()
    results, raised = [], []

    def mutate():
        index = 0
        while not stop.is_set():
            name, value = settings[index % len(settings)]
            setattr(generator, name, value)
            index += 7

    def call(_):
        for _ in range(CALLS_PER_THREAD):
            try:
                results.append(generator.generate())
            except TypeError as error:  # a float length: the index protocol's error
                raised.append(str(error))

    mutator = threading.Thread(target=mutate)
    mutator.start()
    try:
        errors = run_threads(call, THREADS)
    finally:
        stop.set()
        mutator.join()
    assert errors == []
    assert len(results) + len(raised) == THREADS * CALLS_PER_THREAD
    assert all(shape.fullmatch(code) for code in results), [c for c in results if not shape.fullmatch(c)][:5]
    assert set(raised) <= {"'float' object cannot be interpreted as an integer"}
    assert results  # some calls succeeded


def test_json_functions_on_shared_inputs(strings, fast_switching):
    shared = {"名": ["值", 1, 2.5, None], "nested": {"k": list(range(50))}}
    encoded = strings.json_dumps_bytes(shared)
    expected = json.dumps(shared, separators=(",", ":"), ensure_ascii=False).encode()
    buffer = bytearray(encoded)

    def call(index):
        for _ in range(CALLS_PER_THREAD):
            assert strings.json_dumps_bytes(shared) == expected
            assert strings.json_loads_bytes(encoded) == shared
            assert strings.json_loads_bytes(buffer) == shared
            with pytest.raises(ValueError):
                strings.json_loads_bytes(b"[1]")

    assert run_threads(call, THREADS) == []


SUBINTERPRETER_CODE = textwrap.dedent(
    """
    import datetime
    import vantorra.utils.strings as strings
    generator = strings.UniCodeGenerator(random_length=5)
    code = generator.generate(datetime.date(2024, 1, 2))
    assert code.startswith("20240102-") and len(code) == 14, code
    assert strings.json_loads_bytes(strings.json_dumps_bytes({"a": [1, "二"]})) == {"a": [1, "二"]}
    try:
        strings.json_loads_bytes(b"{")
    except ValueError as error:
        assert str(error).startswith("JSON 解码失败: ")
    else:
        raise AssertionError("no ValueError")
    strings.secrets = None  # rebinding here must not reach the main interpreter
    """
)


def subinterpreters():
    """create() and run(interpreter, code) over the interpreter's private
    module for subinterpreters: 3.11 shares one GIL, 3.12 and 3.13 make
    isolated interpreters with a GIL of their own."""
    if sys.version_info >= (3, 13):
        module = pytest.importorskip("_interpreters")

        def run(interpreter, code):
            failure = module.run_string(interpreter, code)
            assert failure is None, failure.errdisplay

        return module.create, run, module.destroy
    module = pytest.importorskip("_xxsubinterpreters")
    create = (lambda: module.create(isolated=True)) if sys.version_info >= (3, 12) else module.create
    return create, module.run_string, module.destroy


def test_module_in_subinterpreters(strings):
    create, run, destroy = subinterpreters()
    for _ in range(20):
        interpreter = create()
        try:
            run(interpreter, SUBINTERPRETER_CODE)
        finally:
            destroy(interpreter)
    assert strings.secrets is not None
    assert len(strings.UniCodeGenerator().generate()) == 15


def test_interpreters_running_at_once_each_get_their_own_objects(strings):
    """Several interpreters, alive together and run from threads at the same
    time (each with its own GIL from 3.12 on), import and use the module; each
    reports the identities of its module objects through a pipe."""
    create, run, destroy = subinterpreters()
    reader, writer = os.pipe()
    code = SUBINTERPRETER_CODE + textwrap.dedent(
        f"""
        import os, secrets
        strings.secrets = secrets
        for _ in range(200):
            strings.UniCodeGenerator(random_length=8).generate()
        ids = (id(strings), id(strings.UniCodeGenerator), id(type(strings.json_dumps_bytes)))
        os.write({writer}, (repr(ids) + "\\n").encode())
        """
    )
    interpreters = [create() for _ in range(4)]
    try:
        failures = []

        def call(interpreter):
            try:
                run(interpreter, code)
            except BaseException as error:  # reported below
                failures.append(error)

        for _ in range(3):
            threads = [threading.Thread(target=call, args=(i,)) for i in interpreters]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            assert failures == []
    finally:
        for interpreter in interpreters:
            destroy(interpreter)
        os.close(writer)
    with os.fdopen(reader) as lines:
        reports = [tuple(int(part) for part in line.strip("()\n").split(",")) for line in lines]
    assert len(reports) == 12
    mine = (id(strings), id(strings.UniCodeGenerator), id(type(strings.json_dumps_bytes)))
    # Within one round the four live interpreters hold four sets of objects.
    for round_start in range(0, 12, 4):
        round_reports = reports[round_start : round_start + 4]
        for position in range(3):
            identities = {report[position] for report in round_reports} | {mine[position]}
            assert len(identities) == 5
