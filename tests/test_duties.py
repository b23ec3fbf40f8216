"""The interpreter's periodic duties inside the draw loop rest on one fact of
the interpreter: its empty code object (PyCode_NewEmpty), which the module
runs to let the interpreter do its pending work, raises its AssertionError at
an instruction after its first one, while work done on entry to it fails at
the first. These tests fail loudly when a version changes that."""

import ctypes
import dis
import functools
import os
import signal
import types

import pytest

pytestmark = pytest.mark.duties


def interpreter_empty_code(name):
    make = ctypes.pythonapi.PyCode_NewEmpty
    make.restype = ctypes.py_object
    make.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    return make(name, name, 1)


def last_entry(error):
    tb = error.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


def test_the_empty_code_raises_after_its_first_instruction():
    code = interpreter_empty_code(b"<periodic duties>")
    with pytest.raises(AssertionError) as caught:
        exec(code, {})
    entry = last_entry(caught.value)
    assert entry.tb_frame.f_code is code
    first_offset = next(dis.get_instructions(code)).offset
    assert entry.tb_lasti > first_offset, (
        "the interpreter's empty code object now raises at its first instruction: "
        "the draw loop can no longer tell its AssertionError from one raised by a signal handler"
    )


@pytest.mark.skipif(not hasattr(signal, "SIGUSR1"), reason="needs SIGUSR1")
def test_an_assertion_error_from_a_signal_handler_between_draws_goes_on(strings, monkeypatch):
    """The one exception the empty code's body raises too, from the handler
    run on entry, is the caller's, not dropped."""

    def handler(signum, frame):
        raise AssertionError("from the handler")

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        send = functools.partial(os.kill, os.getpid())
        monkeypatch.setattr(strings, "secrets", types.SimpleNamespace(choice=send))
        generator = strings.UniCodeGenerator(False, 1000, int(signal.SIGUSR1))
        with pytest.raises(AssertionError, match="from the handler") as caught:
            generator.generate()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert last_entry(caught.value).tb_frame.f_code is handler.__code__
