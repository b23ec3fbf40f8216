/*
 * Fills in the name and obj fields of a pending AttributeError, holding the exception outside the
 * interpreter while the attributes are set and raising it again afterwards.
 */
#include "slot_calls.hpp"

#include <utility>

namespace vstrings {

void add_attribute_error_context(PyObject* owner, PyObject* name) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return;
    }
    Ref error = take_raised_exception();
    if (error && PyErr_GivenExceptionMatches(error.get(), PyExc_AttributeError)) {
        auto* attribute_error = reinterpret_cast<PyAttributeErrorObject*>(error.get());
        // Both fields must still be null; an error that already carries either one keeps its own
        // context.
        if (attribute_error->name == nullptr && attribute_error->obj == nullptr &&
            (PyObject_SetAttrString(error.get(), "name", name) < 0 ||
             PyObject_SetAttrString(error.get(), "obj", owner) < 0)) {
            // As in the interpreter, the failure to augment replaces the error.
            return;
        }
    }
    raise_again(std::move(error));
}

}  // namespace vstrings
