/*
 * Cold halves of get_attr and vectorcall: one fills in an AttributeError's empty name and obj, the
 * other turns a result that contradicts the exception state into a SystemError. The raised
 * exception is taken out before it is edited, since the calls made meanwhile need a clear error
 * state.
 */
#include "attribute_and_call.hpp"

#include <utility>

namespace vstrings {

void add_attribute_error_context(PyObject* owner, PyObject* name) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return;
    }
    Ref error = take_raised_exception();
    if (error && PyErr_GivenExceptionMatches(error.get(), PyExc_AttributeError)) {
        Ref known_name = Ref::steal(PyObject_GetAttrString(error.get(), "name"));
        Ref known_obj = known_name ? Ref::steal(PyObject_GetAttrString(error.get(), "obj")) : Ref{};
        if (!known_obj) {
            return;
        }
        // Filled only while both are None, so an error that already names its attribute or object
        // keeps its own.
        if (known_name.get() == Py_None && known_obj.get() == Py_None &&
            (PyObject_SetAttrString(error.get(), "name", name) < 0 ||
             PyObject_SetAttrString(error.get(), "obj", owner) < 0)) {
            // As in the interpreter, the failure to augment replaces the error.
            return;
        }
    }
    raise_again(std::move(error));
}

PyObject* call_result_mismatch(PyObject* callable, PyObject* result) noexcept {
    if (result == nullptr) {
        PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", callable);
        return nullptr;
    }
    Py_DECREF(result);
    Ref cause = take_raised_exception();
    PyErr_Format(PyExc_SystemError, "%R returned a result with an exception set", callable);
    Ref error = take_raised_exception();
    if (error && cause) {
        // Both setters steal a reference: the first gets an extra one, the second takes the one
        // held here.
        PyException_SetCause(error.get(), Py_NewRef(cause.get()));
        PyException_SetContext(error.get(), cause.release());
    }
    raise_again(std::move(error));
    return nullptr;
}

}  // namespace vstrings
