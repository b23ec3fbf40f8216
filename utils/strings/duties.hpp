// The interpreter's periodic duties inside a draw loop. An interpreted loop
// lets the interpreter do its periodic work each time it resumes: pending
// calls, a hand-over of the lock to a thread that asked for it, an
// asynchronous exception set for this thread, signal handlers. No public call
// runs that work, so the module lets the interpreter do it: the interpreter
// checks for pending work on entry to any code object, here its own empty one
// (PyCode_NewEmpty), whose body then raises an AssertionError that is dropped.
//
// The trick relies on where that AssertionError comes from: the interpreter's
// empty code object raises it at an instruction offset after its first
// instruction, while the work done on entry fails at the first one. That is
// how an exception from a signal handler is told apart from the body's own,
// and tests/test_duties.py fails loudly if a version changes it.
//
// Whether work is pending is read from the word the evaluation loop tests
// (compat.hpp, with the layout from interpreter_layout.c); where it cannot be
// read, signal handlers run before every draw and the rest on a schedule.
#pragma once

#include "module_state.hpp"

namespace vstrings {

/// Where the interpreter's pending-work flag cannot be read: draws between two
/// runs of the interpreter's duties, with signal handlers run before every
/// draw. Measured with callgrind: a run costs about 660 instructions, about
/// one draw with a C-level choice, so one every 64 draws adds under 2% to such
/// a loop, and codes of up to 64 characters pay nothing.
inline constexpr Py_ssize_t kDrawsPerDutyRun = 64;

/// The interpreter's pending-work flag as the calling thread sees it. Read
/// only; `readable()` is false where it cannot be read soundly, and the
/// caller then falls back to public calls.
class DutyFlag {
public:
    explicit DutyFlag(PyThreadState* tstate) noexcept : word_(compat::pending_work_word(tstate)) {}

    [[nodiscard]] bool readable() const noexcept { return word_ != nullptr; }

    /// Whether work is pending; only when readable().
    [[nodiscard]] bool pending() const noexcept { return compat::work_pending(word_); }

private:
    const void* word_;
};

/// The empty code object whose run lets the interpreter do its duties.
Ref duty_code_new() noexcept;

/// Whether `error` is the exception the body of `code` (from duty_code_new)
/// raises, rather than one raised by the work done on entry.
bool raised_by_duty_code(PyObject* error, PyObject* code) noexcept;

/// The interpreter's periodic duties before draw `index`, as an interpreted
/// loop runs them each time it resumes: when `flag` says work is pending, or,
/// where it cannot be read, on a fixed schedule. `owner` is the drawing
/// function object: its module's duty code runs in `globals` (once the
/// module is gone, signal handlers alone run). 0, or -1 with the exception the
/// work raised.
int run_periodic_duties(const DutyFlag& flag, Py_ssize_t index, PyObject* owner,
                        PyObject* globals) noexcept;

}  // namespace vstrings
