// What differs between the interpreter versions the module builds for
// (CPython 3.11 to 3.13), in one place. Everything else in the module is one
// code path for every version.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "interpreter_layout.h"

namespace vstrings::compat {

// 3.11 exposes each dictionary's version tag, which makes a lookup cache
// cheap to validate. 3.12 deprecates the tag (dictionary watchers replace it,
// with a handful of slots per interpreter), so there the lookups go to the
// dictionaries every time.
#if PY_VERSION_HEX < 0x030C0000
#define VSTRINGS_LOOKUP_CACHE 1
inline std::uint64_t dict_version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#else
#define VSTRINGS_LOOKUP_CACHE 0
#endif

/// The fully qualified name the interpreter is importing an extension module
/// under, where it tells (3.11); nullptr where it does not.
inline const char* package_context() noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return _Py_PackageContext;
#else
    return nullptr;
#endif
}

// The module keeps no process-wide Python state, so from 3.12 on it declares
// that it runs in several interpreters at once, each with its own GIL.
#if PY_VERSION_HEX >= 0x030C0000
#define VSTRINGS_INTERPRETER_SLOTS \
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#else
#define VSTRINGS_INTERPRETER_SLOTS
#endif

/// Takes the raised exception out of the interpreter, normalised and with its
/// traceback attached; nullptr when none is set.
inline PyObject* take_raised_exception() noexcept {
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        return nullptr;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Py_DECREF(type);
    Py_XDECREF(traceback);
    return value;
#else
    return PyErr_GetRaisedException();
#endif
}

/// Makes `exception` (a stolen reference, or nullptr for none) the raised one.
inline void set_raised_exception(PyObject* exception) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    if (exception == nullptr) {
        PyErr_Clear();
        return;
    }
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception,
                  PyException_GetTraceback(exception));
#else
    PyErr_SetRaisedException(exception);
#endif
}

/// Whether a str's characters are in place (3.11 still has strings that
/// are made ready on first use); always so from 3.12 on.
inline bool str_ready(PyObject* text) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_IS_READY(text);
#else
    (void)text;
    return true;
#endif
}

/// separator.join(items) over an array of objects, with str.join's checks
/// and messages.
inline PyObject* join_array(PyObject* separator, PyObject* const* items, Py_ssize_t size) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    return _PyUnicode_JoinArray(separator, items, size);
#else
    // 3.13 keeps the array join internal; join a tuple of the items.
    PyObject* tuple = PyTuple_New(size);
    if (tuple == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyTuple_SET_ITEM(tuple, i, Py_NewRef(items[i]));
    }
    PyObject* joined = PyUnicode_Join(separator, tuple);
    Py_DECREF(tuple);
    return joined;
#endif
}

// ---- The calling thread's state ------------------------------------------
//
// The fields read below belong to PyThreadState's declaration in the
// interpreter's cpython/ headers, whose layout is fixed within a minor version.

/// The calling thread's state; the caller holds the GIL, so it is never null.
inline PyThreadState* thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

/// PyErr_Occurred() for `tstate`, without the call.
inline bool error_set(const PyThreadState* tstate) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return tstate->curexc_type != nullptr;
#else
    return tstate->current_exception != nullptr;
#endif
}

/// Py_EnterRecursiveCall(" while calling a Python object"): the depth counter
/// is counted down inline while it is far from the limit; near it, the
/// interpreter's own call decides (and raises RecursionError).
inline bool enter_recursive_call(PyThreadState* tstate) noexcept {
#if defined(USE_STACKCHECK)
    (void)tstate;
#else
#if PY_VERSION_HEX < 0x030C0000
    int& remaining = tstate->recursion_remaining;
#else
    int& remaining = tstate->c_recursion_remaining;
#endif
    if (remaining > 1) {
        --remaining;
        return true;
    }
#endif
    return Py_EnterRecursiveCall(" while calling a Python object") == 0;
}

/// Py_LeaveRecursiveCall(), after a successful enter_recursive_call.
inline void leave_recursive_call(PyThreadState* tstate) noexcept {
#if defined(USE_STACKCHECK)
    (void)tstate;
    Py_LeaveRecursiveCall();
#elif PY_VERSION_HEX < 0x030C0000
    ++tstate->recursion_remaining;
#else
    ++tstate->c_recursion_remaining;
#endif
}

/// The interpreter's check of a call's result against the exception state:
/// the result, or nullptr with SystemError when they disagree.
#if PY_VERSION_HEX >= 0x030D0000
// 3.13 moved the declaration to an internal header; the function is still
// exported, for the interpreter's own shared extension modules.
extern "C" PyAPI_FUNC(PyObject*) _Py_CheckFunctionResult(PyThreadState* tstate, PyObject* callable,
                                                         PyObject* result, const char* where);
#endif
inline PyObject* check_call_result(PyThreadState* tstate, PyObject* callable,
                                   PyObject* result) noexcept {
    return _Py_CheckFunctionResult(tstate, callable, result, nullptr);
}

// ---- Pending periodic work -------------------------------------------------

/// The word the evaluation loop tests, between instructions that may loop,
/// for pending work: signal handlers, pending calls, a request to hand the
/// lock to another thread, an asynchronous exception, a scheduled collection.
/// Read only. When it cannot be read soundly, `readable()` is false and the
/// caller falls back to public calls.
class DutyFlag {
public:
    explicit DutyFlag(PyThreadState* tstate) noexcept : word_(locate(tstate)) {}

    [[nodiscard]] bool readable() const noexcept { return word_ != nullptr; }

    /// Whether work is pending; only when readable().
    [[nodiscard]] bool pending() const noexcept {
#if PY_VERSION_HEX >= 0x030D0000
        return (__atomic_load_n(static_cast<const std::uintptr_t*>(word_), __ATOMIC_RELAXED) &
                vstrings_eval_breaker_events) != 0;
#else
        return __atomic_load_n(static_cast<const int*>(word_), __ATOMIC_RELAXED) != 0;
#endif
    }

private:
#if PY_VERSION_HEX >= 0x030D0000
    // 3.13 keeps the word in the thread state, a public declaration.
    static const void* locate(PyThreadState* tstate) noexcept {
        return vstrings_eval_breaker_events != 0 ? &tstate->eval_breaker : nullptr;
    }
#else
    // 3.11 and 3.12 keep it in the interpreter state, whose declaration is
    // internal and may change between patch releases: the offsets the build
    // took from the headers are used only once the running interpreter
    // confirms them. The recursion limit next to the word must read as the
    // interpreter reports it, and the word as the 0 or 1 the loop stores.
    static const void* locate(PyThreadState* tstate) noexcept {
        if (vstrings_eval_breaker_offset < 0 || !layout_confirmed(tstate)) {
            return nullptr;
        }
        return reinterpret_cast<const char*>(tstate->interp) + vstrings_eval_breaker_offset;
    }

    static bool layout_confirmed(PyThreadState* tstate) noexcept {
        // 0: not checked yet, 1: confirmed, 2: refused. One answer for the
        // process, since every interpreter in it has the same layout.
        static std::atomic<int> state{0};
        int known = state.load(std::memory_order_relaxed);
        if (known == 0) {
            const char* base = reinterpret_cast<const char*>(tstate->interp);
            const int limit = *reinterpret_cast<const int*>(base + vstrings_recursion_limit_offset);
            const int word =
                __atomic_load_n(reinterpret_cast<const int*>(base + vstrings_eval_breaker_offset),
                                __ATOMIC_RELAXED);
            known = limit == Py_GetRecursionLimit() && (word == 0 || word == 1) ? 1 : 2;
            state.store(known, std::memory_order_relaxed);
        }
        return known == 1;
    }
#endif

    const void* word_;
};

// ---- Watchers (dictionaries and types, CPython 3.12+) ----------------------
//
// 3.12 lets an extension register callbacks on changes to chosen dictionaries
// and types: a handful of watcher ids per interpreter, all public API (the
// same calls exist in 3.14 and 3.15). 3.11 has none; there the lookup caches
// rest on the version tags above and the class's call path on its own checks.
#if PY_VERSION_HEX >= 0x030C0000
#define VSTRINGS_WATCHERS 1
#else
#define VSTRINGS_WATCHERS 0
#endif

}  // namespace vstrings::compat
