// Argument-binding failures, in the interpreter's own words. Kept out of line
// so the call path stays short.
#include "function.hpp"

namespace vstrings::binding_error {

[[gnu::cold]] void keywords_must_be_strings() noexcept {
    PyErr_SetString(PyExc_TypeError, "keywords must be strings");
}

[[gnu::cold]] void unexpected_keyword(const FunctionObject* function, PyObject* keyword) noexcept {
    // Held as a reference across the formatting, where %S calls str() on the keyword.
    const Ref qualname = read_field(function, &FunctionObject::qualname);
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname.get(),
                 keyword);
}

[[gnu::cold]] void multiple_values(const FunctionObject* function, PyObject* keyword) noexcept {
    const Ref qualname = read_field(function, &FunctionObject::qualname);
    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname.get(),
                 keyword);
}

[[gnu::cold]] void too_many_positional(const FunctionObject* function, Py_ssize_t given) noexcept {
    const Py_ssize_t parameter_count = function->record->parameter_count;
    const Ref defaults = read_field(function, &FunctionObject::defaults);
    const Ref qualname = read_field(function, &FunctionObject::qualname);
    // No defaults tuple counts as zero defaults, which selects the fixed-count message below.
    const Py_ssize_t default_count = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
    const char* verb = given == 1 ? "was" : "were";
    if (default_count != 0) {
        // With 3 parameters, 1 default and 4 arguments: "takes from 2 to 3 positional arguments
        // but 4 were given".
        PyErr_Format(PyExc_TypeError,
                     "%U() takes from %zd to %zd positional arguments but %zd %s given",
                     qualname.get(), parameter_count - default_count, parameter_count, given, verb);
    } else {
        // The plural follows the parameter count and the verb the number given: "takes 1
        // positional argument but 2 were given".
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given",
                     qualname.get(), parameter_count, parameter_count == 1 ? "" : "s", given, verb);
    }
}

// Scans the first `required` slots of `bound`, where null marks a parameter that got no value, and
// words the list by how many are missing. At least one must be null, since the last branch reads
// entry count - 2. If a step fails on the way, the function returns early and that step's error
// stays set instead of the TypeError.
[[gnu::cold]] void missing_positional(const FunctionObject* function, PyObject* const* bound,
                                      Py_ssize_t required) noexcept {
    // The missing names, quoted, in parameter order.
    Ref names = Ref::steal(PyList_New(0));
    if (!names) {
        return;
    }
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (bound[i] != nullptr) {
            continue;
        }
        // The repr supplies the quotes: parameter a is listed as 'a'.
        Ref quoted = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(function->parameter_names, i)));
        if (!quoted || PyList_Append(names.get(), quoted.get()) < 0) {
            return;
        }
    }
    const Py_ssize_t count = PyList_GET_SIZE(names.get());
    Ref listed;
    if (count == 1) {
        listed = Ref::borrow(PyList_GET_ITEM(names.get(), 0));
    } else if (count == 2) {
        listed = Ref::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names.get(), 0),
                                                 PyList_GET_ITEM(names.get(), 1)));
    } else {
        // Three or more names: the last two become the tail, the others are joined by commas. For
        // a, b, c and d the tail is ", 'c', and 'd'" and the head "'a', 'b'", giving "'a', 'b',
        // 'c', and 'd'".
        Ref tail =
            Ref::steal(PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names.get(), count - 2),
                                            PyList_GET_ITEM(names.get(), count - 1)));
        // A null replacement deletes the slice; the tail already holds the text of both names, so
        // this must come after it is built.
        if (!tail || PyList_SetSlice(names.get(), count - 2, count, nullptr) < 0) {
            return;
        }
        Ref comma = Ref::steal(PyUnicode_FromString(", "));
        if (!comma) {
            return;
        }
        Ref head = Ref::steal(PyUnicode_Join(comma.get(), names.get()));
        if (!head) {
            return;
        }
        listed = Ref::steal(PyUnicode_Concat(head.get(), tail.get()));
    }
    // Null when the two-name format or the final concatenation failed, with its error already set.
    if (!listed) {
        return;
    }
    const Ref qualname = read_field(function, &FunctionObject::qualname);
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                 qualname.get(), count, count == 1 ? "" : "s", listed.get());
}

}  // namespace vstrings::binding_error
