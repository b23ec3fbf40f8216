// What differs between the interpreter versions the module builds for, in one
// place. Everything else in the module is one code path for every version.
//
// The module uses the public C API, with these exceptions, each confined to
// the versions it was checked on (the test suite, the allocation sweep and the
// leak hunt run on every one of them):
//
//   name                                  versions     what for
//   PyDictObject.ma_version_tag           3.11         lookup caches
//   _PyThreadState_UncheckedGet           3.11, 3.12   the thread state without a check
//   PyThreadState.recursion_remaining     3.11         the recursion check, inline
//   PyThreadState.c_recursion_remaining   3.12, 3.13   the recursion check, inline
//   PyThreadState.curexc_type             3.11         "an exception is set", inline
//   PyThreadState.current_exception       3.12-3.15    "an exception is set", inline
//   PyInterpreterState ceval offsets      3.11, 3.12   the pending-work flag (interpreter_layout.c)
//   PyThreadState.eval_breaker and
//   _PY_EVAL_EVENTS_MASK                  3.13-3.15    the pending-work flag
//   PyHeapTypeObject.ht_module (written)  3.13t        the class's own call path
//
// Without the GIL (free-threaded 3.13), each checked:
//   ma_version_tag, _PyThreadState_UncheckedGet, recursion_remaining,
//   curexc_type, the ceval offsets: not used (3.11 and 3.12 have no
//   free-threaded build).
//   c_recursion_remaining: safe. The calling thread's own state; no other
//   thread reads or writes it.
//   current_exception: safe. The calling thread's own state, as above.
//   eval_breaker: safe. The calling thread's own word; other threads only set
//   bits in it atomically, and it is read with an atomic load.
//   ht_module: safe. Written once, while the load sequence makes the class
//   and before any other thread can reach it; the interpreter only reads it
//   from then on (PyType_GetModuleState), releases it when the class is
//   freed and visits it in the class's traversal.
//
// The PyThreadState fields are declared by the interpreter's cpython/ headers
// (a field that goes away fails the build); the interpreter-state offsets come
// from its internal headers and are confirmed at run time before use. A version
// newer than the newest one tested (VSTRINGS_NEWEST_TESTED, tested_versions.h)
// takes only public calls, and so does a free-threaded version newer than
// 3.13, which builds only when the builder opts in.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cassert>
#include <cstdint>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

#include "interpreter_layout.h"
#include "tested_versions.h"

#if defined(Py_GIL_DISABLED) && !VSTRINGS_FREE_THREADED_TESTED && \
    !defined(VSTRINGS_UNTESTED_FREE_THREADED)
#error \
    "the free-threaded build is tested on CPython 3.13 only: set VANTORRA_UNTESTED_FREE_THREADED=1 to build it anyway"
#endif

// ---- Free-threaded builds ----------------------------------------------------
//
// 3.13 added the calls a free-threaded build needs, public and in every build:
// dictionary reads that return a strong reference (a value borrowed from a
// dictionary can be freed by another thread's store at any moment), and the
// per-object critical sections, which lock the object on a free-threaded build
// and are plain braces on the others. On 3.11 and 3.12, which have the GIL
// only, the dictionary reads are given here with the same meaning.
#if PY_VERSION_HEX < 0x030D0000
/// The value of `key` in `dict` as a new reference in `*result`: 1 when
/// found, 0 (and nullptr) when not, -1 with an error set.
inline int PyDict_GetItemRef(PyObject* dict, PyObject* key, PyObject** result) noexcept {
    *result = Py_XNewRef(PyDict_GetItemWithError(dict, key));
    if (*result != nullptr) {
        return 1;
    }
    return PyErr_Occurred() != nullptr ? -1 : 0;
}

inline int PyDict_GetItemStringRef(PyObject* dict, const char* key, PyObject** result) noexcept {
    PyObject* key_object = PyUnicode_FromString(key);
    if (key_object == nullptr) {
        *result = nullptr;
        return -1;
    }
    const int found = PyDict_GetItemRef(dict, key_object, result);
    Py_DECREF(key_object);
    return found;
}
#endif

// The critical section on one object: the interpreter's own on a
// free-threaded build; elsewhere only the braces (and `op` counted as used).
#ifdef Py_GIL_DISABLED
#define VSTRINGS_BEGIN_CRITICAL_SECTION(op) Py_BEGIN_CRITICAL_SECTION(op)
#define VSTRINGS_END_CRITICAL_SECTION() Py_END_CRITICAL_SECTION()
#else
#define VSTRINGS_BEGIN_CRITICAL_SECTION(op) \
    {                                       \
        (void)(op);
#define VSTRINGS_END_CRITICAL_SECTION() }
#endif

namespace vstrings::compat {

/// Whether the build runs without the GIL (a free-threaded interpreter).
#ifdef Py_GIL_DISABLED
inline constexpr bool kFreeThreaded = true;
#else
inline constexpr bool kFreeThreaded = false;
#endif

// 3.11 exposes each dictionary's version tag, which makes a lookup cache
// cheap to validate. 3.12 deprecates the tag; there the caches rest on
// dictionary watchers instead (see the end of this file), and without a free
// watcher the lookups go to the dictionaries every time.
#if PY_VERSION_HEX < 0x030C0000
#define VSTRINGS_LOOKUP_CACHE 1
inline std::uint64_t dict_version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#else
#define VSTRINGS_LOOKUP_CACHE 0
#endif

// The module keeps no process-wide Python state, so from 3.12 on it declares
// that it runs in several interpreters at once, each with its own GIL, and
// from 3.13 on that it runs without the GIL on a free-threaded interpreter
// (which otherwise turns the GIL on when the module loads).
#if PY_VERSION_HEX >= 0x030D0000
#define VSTRINGS_INTERPRETER_SLOTS                                        \
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED}, \
        {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#elif PY_VERSION_HEX >= 0x030C0000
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

// ---- The calling thread's state ------------------------------------------

/// The calling thread's state, or nullptr when it holds no GIL.
inline PyThreadState* thread_state_or_null() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

/// Whether the calling thread holds the GIL: it has an attached thread state,
/// which on a build with the GIL holds it. (PyGILState_Check answers for the
/// main interpreter only.)
inline bool gil_held() noexcept {
    return thread_state_or_null() != nullptr;
}

/// The calling thread's state; the caller holds the GIL, so it is never null.
inline PyThreadState* thread_state() noexcept {
    PyThreadState* tstate = thread_state_or_null();
    assert(tstate != nullptr);
    return tstate;
}

/// PyErr_Occurred() for `tstate`, without the call where the field is known.
inline bool error_set(const PyThreadState* tstate) noexcept {
#if VSTRINGS_TESTED(0x030B0000) && PY_VERSION_HEX < 0x030C0000
    return tstate->curexc_type != nullptr;
#elif VSTRINGS_TESTED(0x030C0000)
    return tstate->current_exception != nullptr;
#else
    (void)tstate;
    return PyErr_Occurred() != nullptr;
#endif
}

// The recursion check of a call into a Python object. Up to 3.13 the depth is
// a counter in the thread state, counted down inline while it is far from the
// limit; near it, the interpreter's own call decides (and raises
// RecursionError). From 3.14 on the interpreter checks the C stack instead,
// and only its call can.
#if !defined(USE_STACKCHECK) && VSTRINGS_TESTED(0x030B0000) && PY_VERSION_HEX < 0x030E0000
inline int& recursion_counter(PyThreadState* tstate) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return tstate->recursion_remaining;
#else
    return tstate->c_recursion_remaining;
#endif
}

/// Py_EnterRecursiveCall(" while calling a Python object").
inline bool enter_recursive_call(PyThreadState* tstate) noexcept {
    int& remaining = recursion_counter(tstate);
    if (remaining > 1) {
        --remaining;
        return true;
    }
    return Py_EnterRecursiveCall(" while calling a Python object") == 0;
}

/// Py_LeaveRecursiveCall(), after a successful enter_recursive_call.
inline void leave_recursive_call(PyThreadState* tstate) noexcept {
    ++recursion_counter(tstate);
}
#else
inline bool enter_recursive_call(PyThreadState*) noexcept {
    return Py_EnterRecursiveCall(" while calling a Python object") == 0;
}

inline void leave_recursive_call(PyThreadState*) noexcept {
    Py_LeaveRecursiveCall();
}
#endif

// ---- Member descriptors ------------------------------------------------------

// 3.12 made the member types public under Py_ names; 3.11 has only the
// structmember.h names.
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr int kMemberSsize = Py_T_PYSSIZET;
inline constexpr int kMemberObject = Py_T_OBJECT_EX;
inline constexpr int kMemberReadonly = Py_READONLY;
#else
inline constexpr int kMemberSsize = T_PYSSIZET;
inline constexpr int kMemberObject = T_OBJECT_EX;
inline constexpr int kMemberReadonly = READONLY;
#endif

// ---- What a plain function has on each version ------------------------------

// 3.12 gave functions __type_params__ (a def without type parameters has ()),
// 3.14 __annotate__ (None once __annotations__ are set, as here, where they
// are evaluated when the function is defined).
#if PY_VERSION_HEX >= 0x030C0000
#define VSTRINGS_TYPE_PARAMS_GETSET(get, set) {"__type_params__", get, set, nullptr, nullptr},
#else
#define VSTRINGS_TYPE_PARAMS_GETSET(get, set)
#endif
#if PY_VERSION_HEX >= 0x030E0000
#define VSTRINGS_ANNOTATE_GETSET(get, set, closure) {"__annotate__", get, set, nullptr, closure},
#else
#define VSTRINGS_ANNOTATE_GETSET(get, set, closure)
#endif

/// The TypeError for an __annotate__ that returned something else than a
/// dict, with the interpreter's text of each version.
inline void annotate_returned_non_dict(PyObject* result) noexcept {
#if PY_VERSION_HEX >= 0x030F0000
    PyErr_Format(PyExc_TypeError, "__annotate__() must return a dict, not %.100s",
                 Py_TYPE(result)->tp_name);
#else
    PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'",
                 Py_TYPE(result)->tp_name);
#endif
}

// 3.14 notes in a def's co_flags what its source says: that it has a
// docstring (then its first constant) and that it is a method defined in a
// class body.
#ifdef CO_HAS_DOCSTRING
inline constexpr int kDocstringCodeFlag = CO_HAS_DOCSTRING;
#else
inline constexpr int kDocstringCodeFlag = 0;
#endif
#ifdef CO_METHOD
inline constexpr int kMethodCodeFlag = CO_METHOD;
#else
inline constexpr int kMethodCodeFlag = 0;
#endif

/// Whether object's tp_new, for a class that is not abstract and given no
/// arguments, does nothing but the class's tp_alloc (3.13 on, where the
/// allocation also sets up the instance's inline attribute values; 3.11 and
/// 3.12 set those up in tp_new itself).
inline constexpr bool kObjectNewIsAlloc = VSTRINGS_TESTED(0x030D0000);

/// Whether "too many values to unpack" also gives the count, which 3.14 does
/// for exact tuples, lists and dicts.
inline constexpr bool kUnpackReportsCount = PY_VERSION_HEX >= 0x030E0000;

// ---- Pending periodic work -------------------------------------------------

/// The word the evaluation loop tests, between instructions that may loop,
/// for pending work (duties.hpp reads it through DutyFlag), or nullptr when
/// it cannot be read soundly: a version it was not checked on, or a build
/// with VSTRINGS_PUBLIC_DUTIES, which tests the public fallback.
#if defined(VSTRINGS_PUBLIC_DUTIES) || !VSTRINGS_TESTED(0x030B0000)
inline const void* pending_work_word(PyThreadState* /*tstate*/) noexcept {
    return nullptr;
}

inline bool work_pending(const void* /*word*/) noexcept {
    return false;
}
#elif PY_VERSION_HEX >= 0x030D0000
// From 3.13 on the word is in the thread state, a cpython/ declaration; its
// event bits come from the internal headers at build time.
inline const void* pending_work_word(PyThreadState* tstate) noexcept {
    return vstrings_eval_breaker_events != 0 ? &tstate->eval_breaker : nullptr;
}

/// Whether `word` (from pending_work_word) says work is pending.
inline bool work_pending(const void* word) noexcept {
    return (__atomic_load_n(static_cast<const std::uintptr_t*>(word), __ATOMIC_RELAXED) &
            vstrings_eval_breaker_events) != 0;
}
#else
// 3.11 and 3.12 keep it in the interpreter state, whose declaration is
// internal and may change between patch releases: the offsets the build took
// from the headers are used only once the running interpreter confirms them.
// The recursion limit next to the word must read as the interpreter reports
// it, and the word as the 0 or 1 the loop stores.
inline bool interpreter_layout_confirmed(PyThreadState* tstate) noexcept {
    // 0: not checked yet, 1: confirmed, 2: refused. One answer for the
    // process, since every interpreter in it has the same layout.
    static std::atomic<int> state{0};
    int known = state.load(std::memory_order_relaxed);
    if (known == 0) {
        const char* base = reinterpret_cast<const char*>(tstate->interp);
        const int limit = *reinterpret_cast<const int*>(base + vstrings_recursion_limit_offset);
        const int word = __atomic_load_n(
            reinterpret_cast<const int*>(base + vstrings_eval_breaker_offset), __ATOMIC_RELAXED);
        known = limit == Py_GetRecursionLimit() && (word == 0 || word == 1) ? 1 : 2;
        state.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

inline const void* pending_work_word(PyThreadState* tstate) noexcept {
    if (vstrings_eval_breaker_offset < 0 || !interpreter_layout_confirmed(tstate)) {
        return nullptr;
    }
    return reinterpret_cast<const char*>(tstate->interp) + vstrings_eval_breaker_offset;
}

/// Whether `word` (from pending_work_word) says work is pending.
inline bool work_pending(const void* word) noexcept {
    return __atomic_load_n(static_cast<const int*>(word), __ATOMIC_RELAXED) != 0;
}
#endif

// ---- Watchers (dictionaries and types, CPython 3.12+) ----------------------
//
// 3.12 lets an extension register callbacks on changes to chosen dictionaries
// and types: a handful of watcher ids per interpreter, all public API (the
// same calls exist in 3.14 and 3.15). 3.11 has none; there the lookup caches
// rest on the version tags above and the class's call path on its own checks.
// A free-threaded build takes no dict watcher: its lookups go to the
// dictionaries (PyDict_Watch on each refill would race inside 3.13 itself).
// On 3.13 the class's own call path still takes a type watcher (below).
#if PY_VERSION_HEX >= 0x030C0000 && !defined(Py_GIL_DISABLED)
#define VSTRINGS_WATCHERS 1
#else
#define VSTRINGS_WATCHERS 0
#endif

// ---- The class's own call path without the GIL (free-threaded 3.13) --------
//
// The path's vectorcall needs the module's state from the class alone, and a
// class made by calling type has no module: PyType_GetModuleState reaches
// one only through the class's ht_module, which here the load sequence sets
// once, before the class is published. The path also takes the class's
// changes from a type watcher (one call at load and one per class, both made
// before other threads can see the class). A newer free-threaded version
// keeps the interpreter's call path.
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
#define VSTRINGS_FREE_THREADED_CLASS_CALL 1
/// Links `type`, a class with no module of its own, to `module` with a
/// reference that the class holds (and the interpreter releases with it).
inline void link_class_to_module(PyTypeObject* type, PyObject* module) noexcept {
    auto* heap = reinterpret_cast<PyHeapTypeObject*>(type);
    assert((type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0 && heap->ht_module == nullptr);
    heap->ht_module = Py_NewRef(module);
}
#else
#define VSTRINGS_FREE_THREADED_CLASS_CALL 0
#endif

/// Whether the class's call path takes changes from a type watcher.
#define VSTRINGS_TYPE_WATCHER (VSTRINGS_WATCHERS || VSTRINGS_FREE_THREADED_CLASS_CALL)

}  // namespace vstrings::compat
