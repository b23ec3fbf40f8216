// Name resolution as the module's code does it: the module namespace first,
// then the builtins, resolved at the moment of use.
#pragma once

#include "refs.hpp"

namespace vstrings {

/// The two dictionaries a module-level name is resolved in (borrowed).
struct Namespace {
    PyObject* globals;
    PyObject* builtins;
};

/// The value bound to `name` in the module namespace, else in the builtins
/// (`*in_builtins` says which); empty with NameError set when bound in
/// neither, or with the lookup's own error. A strong reference: another
/// thread may rebind the name at any moment.
Ref find_name(const Namespace& ns, PyObject* name, bool* in_builtins) noexcept;

/// The value bound to `name` in the module namespace, else in the builtins;
/// NameError "name '...' is not defined" when bound in neither.
Ref lookup_name(const Namespace& ns, PyObject* name) noexcept;

/// Raises NameError for `name`, with the exception's `name` attribute set.
void raise_name_error(PyObject* name) noexcept;

/// obj.name(*args), resolved the way a method call in source is.
inline Ref call_method(PyObject* name, PyObject* self) noexcept {
    return Ref::steal(PyObject_CallMethodNoArgs(self, name));
}
inline Ref call_method(PyObject* name, PyObject* self, PyObject* argument) noexcept {
    return Ref::steal(PyObject_CallMethodOneArg(self, name, argument));
}

/// format(value, ""), as an f-string replacement field converts its value.
inline Ref format_value(PyObject* value) noexcept {
    if (PyUnicode_CheckExact(value)) {
        return Ref::borrow(value);
    }
    return Ref::steal(PyObject_Format(value, nullptr));
}

}  // namespace vstrings
