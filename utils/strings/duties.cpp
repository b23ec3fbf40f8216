#include "duties.hpp"

#include <frameobject.h>

#include <cassert>
#include <utility>

namespace vstrings {
namespace {

/// File and name of the duty code, as a traceback would show it.
constexpr const char kDutyCodeName[] = "<periodic duties>";

/// Runs the interpreter's duties through the duty code of `owner`'s module;
/// drops the body's own AssertionError, and any other exception's entry for
/// the helper frame.
int run_interpreter_duties(PyObject* owner, PyObject* globals) noexcept {
    const ModuleState* state = module_state_of(Py_TYPE(owner));
    PyObject* code = state != nullptr ? state->duty_code : nullptr;
    if (code == nullptr) {
        return PyErr_CheckSignals();
    }
    Ref result = Ref::steal(PyEval_EvalCode(code, globals, globals));
    Ref error = take_raised_exception();
    if (!error || raised_by_duty_code(error.get(), code)) {
        return 0;
    }
    // The exception belongs to the draw loop, not to the helper frame: drop
    // that frame's traceback entry.
    Ref traceback = Ref::steal(PyException_GetTraceback(error.get()));
    if (traceback && PyTraceBack_Check(traceback.get())) {
        auto* entry = reinterpret_cast<PyTracebackObject*>(traceback.get());
        Ref entry_code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(entry->tb_frame)));
        if (entry_code.get() == code) {
            auto* rest = reinterpret_cast<PyObject*>(entry->tb_next);
            PyException_SetTraceback(error.get(), rest != nullptr ? rest : Py_None);
        }
    }
    raise_again(std::move(error));
    return -1;
}

}  // namespace

Ref duty_code_new() noexcept {
    return Ref::steal(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(kDutyCodeName, kDutyCodeName, 1)));
}

bool raised_by_duty_code(PyObject* error, PyObject* code) noexcept {
    if (Py_TYPE(error) != reinterpret_cast<PyTypeObject*>(PyExc_AssertionError)) {
        return false;
    }
    Ref traceback = Ref::steal(PyException_GetTraceback(error));
    if (!traceback || !PyTraceBack_Check(traceback.get())) {
        return false;
    }
    auto* entry = reinterpret_cast<PyTracebackObject*>(traceback.get());
    Ref entry_code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(entry->tb_frame)));
    // Work done on entry fails at the first instruction; the body's own
    // exception comes from a later one.
    return entry_code.get() == code && entry->tb_next == nullptr && entry->tb_lasti > 0;
}

int run_periodic_duties(const DutyFlag& flag, Py_ssize_t index, PyObject* owner,
                        PyObject* globals) noexcept {
    // The flag read is of the calling thread's own state.
    assert(compat::gil_held());
    if (flag.readable()) {
        return flag.pending() ? run_interpreter_duties(owner, globals) : 0;
    }
    if (PyErr_CheckSignals() < 0) {
        return -1;
    }
    if (index % kDrawsPerDutyRun == kDrawsPerDutyRun - 1) {
        return run_interpreter_duties(owner, globals);
    }
    return 0;
}

}  // namespace vstrings
