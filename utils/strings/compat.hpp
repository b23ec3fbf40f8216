// What differs between the interpreter versions the module builds for
// (CPython 3.11 to 3.13), in one place. Everything else in the module is one
// code path for every version.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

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

}  // namespace vstrings::compat
