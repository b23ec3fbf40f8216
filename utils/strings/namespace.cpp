#include "namespace.hpp"

#include <utility>

namespace vstrings {

Ref find_name(const Namespace& ns, PyObject* name, bool* in_builtins) noexcept {
    *in_builtins = false;
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(ns.globals, name, &value) != 0) {
        return Ref::steal(value);
    }
    *in_builtins = true;
    if (PyDict_GetItemRef(ns.builtins, name, &value) == 0) {
        raise_name_error(name);
    }
    return Ref::steal(value);
}

Ref lookup_name(const Namespace& ns, PyObject* name) noexcept {
    bool in_builtins = false;
    return find_name(ns, name, &in_builtins);
}

void raise_name_error(PyObject* name) noexcept {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    // Like the interpreter, record the missing name on the exception so that
    // the traceback display can suggest a close match.
    Ref error = take_raised_exception();
    if (error && PyObject_SetAttrString(error.get(), "name", name) < 0) {
        PyErr_Clear();
    }
    raise_again(std::move(error));
}

}  // namespace vstrings
