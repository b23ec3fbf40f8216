// Attribute reads and calls on the hot paths, made through the type's
// tp_getattro slot and the callee's vectorcall function directly, with the
// checks of the public wrappers (PyObject_GetAttr, PyObject_Vectorcall) kept.
#pragma once

#include "compat.hpp"
#include "refs.hpp"

namespace vstrings {

/// Gives the AttributeError being raised its `name` and `obj`, as getattr
/// does, unless it has them already. Cold path.
void add_attribute_error_context(PyObject* owner, PyObject* name) noexcept;

/// getattr(owner, name), where `name` is an exact str.
inline Ref get_attr(PyObject* owner, PyObject* name) noexcept {
    const getattrofunc getattro = Py_TYPE(owner)->tp_getattro;
    if (getattro == nullptr) {
        return Ref::steal(PyObject_GetAttr(owner, name));
    }
    PyObject* value = getattro(owner, name);
    if (value == nullptr) {
        add_attribute_error_context(owner, name);
    }
    return Ref::steal(value);
}

/// The SystemError for a call whose `result` disagrees with the exception
/// state (a result with an exception set, or none without one), with the
/// interpreter's texts; takes `result`. Cold path.
PyObject* call_result_mismatch(PyObject* callable, PyObject* result) noexcept;

/// callable(*args), args as for PyObject_Vectorcall, in the thread `tstate`.
inline PyObject* vectorcall(PyThreadState* tstate, PyObject* callable, PyObject* const* args,
                            std::size_t nargsf, PyObject* kwnames) noexcept {
    const vectorcallfunc function = PyVectorcall_Function(callable);
    if (function == nullptr) {
        return PyObject_Vectorcall(callable, args, nargsf, kwnames);
    }
    PyObject* result = function(callable, args, nargsf, kwnames);
    // A result with an exception set, or none without one: SystemError.
    if ((result == nullptr) != compat::error_set(tstate)) {
        return call_result_mismatch(callable, result);
    }
    return result;
}

}  // namespace vstrings
