/*
 * Implements the Python type whose instances call C++ bodies. function_new fills a zeroed object,
 * and a call then enters function_vectorcall, which passes arguments straight through, fills them
 * up from the defaults, or hands over to call_with_binding for keywords and errors; each
 * successful path ends in call_body. The attribute getters and setters share the object's fields
 * with running calls, so replaceable fields go through read_field, replace_field or
 * replace_annotations, which lock the object. The garbage collector functions must cover the same
 * fields that function_new and the setters fill.
 */
#include "function.hpp"

#include <cassert>
#include <cstddef>

#include "traceback.hpp"

namespace vstrings {

void FunctionObject::fail_at(int line) const noexcept {
    add_traceback_entry(code, globals, line);
}

namespace {

// Unchecked cast: callers must pass an instance of this type. The type's slots and getset entries
// meet this, since the interpreter hands them only such objects.
FunctionObject* as_function(PyObject* object) noexcept {
    return reinterpret_cast<FunctionObject*>(object);
}

/// Stores `value` (a reference given over, or nullptr) in `slot`, a field of
/// `function`, under the object's lock; the old value is released after the
/// lock, since its release may run code that reads the function again.
void replace_field(FunctionObject* function, PyObject*& slot, PyObject* value) noexcept {
    PyObject* old = nullptr;
    VSTRINGS_BEGIN_CRITICAL_SECTION(as_object(function));
    // Reading the old value and storing the new one under one lock means that two threads
    // replacing the field at once each take a different old value, so none is released twice or
    // leaked.
    old = slot;
#ifdef Py_GIL_DISABLED
    // Calls compare __defaults__ without the lock (see HeldDefaults).
    __atomic_store_n(&slot, value, __ATOMIC_RELEASE);
#else
    slot = value;
#endif
    VSTRINGS_END_CRITICAL_SECTION();
    Py_XDECREF(old);
}

/// Index of the parameter called `keyword`, -1 if none is, -2 on error.
Py_ssize_t find_parameter(const FunctionObject* function, PyObject* keyword) noexcept {
    // Borrowed from the function, which the caller keeps alive during the call; the names have no
    // setter, so no lock is needed.
    PyObject* names = function->parameter_names;
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
    // Keyword names are almost always interned, so identity decides at once.
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(names, i) == keyword) {
            return i;
        }
    }
    // Second pass by value, for a keyword that is equal to a name but is another object, such as a
    // string built at run time and passed through **kwargs. The comparison can raise, and -2 keeps
    // that apart from a plain miss.
    for (Py_ssize_t i = 0; i < count; ++i) {
        const int equal = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(names, i), Py_EQ);
        if (equal > 0) {
            return i;
        }
        if (equal < 0) {
            return -2;
        }
    }
    return -1;
}

// Runs the body inside the interpreter's recursion count. The arguments stay borrowed, so whoever
// owns them must outlive this call.
PyObject* call_body(FunctionObject* function, PyObject* const* arguments) noexcept {
    PyThreadState* tstate = compat::thread_state();
    if (!compat::enter_recursive_call(tstate)) {
        return nullptr;
    }
    PyObject* result = function->body(function, arguments, tstate);
    // Reached on success and on failure of the body alike, so each successful enter is matched by
    // one leave; a refused enter returns earlier and must not be undone.
    compat::leave_recursive_call(tstate);
    return result;
}

/// Binds arguments to parameters in the interpreter's order: positional
/// arguments, then keywords, then the count of positional arguments, then the
/// defaults for what is still unbound.
PyObject* call_with_binding(FunctionObject* function, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    const Py_ssize_t parameter_count = function->record->parameter_count;
    assert(parameter_count <= kMaxParameters);
    // Zero-filled because nullptr marks a parameter as unbound; the duplicate, missing and default
    // steps below all test for it.
    PyObject* bound[kMaxParameters] = {};
    // Capped so that surplus arguments are not written past the parameters: with 5 parameters and
    // nargs 7, five are bound here, and the surplus is reported only after the keywords have been
    // checked.
    const Py_ssize_t positional = nargs < parameter_count ? nargs : parameter_count;
    for (Py_ssize_t i = 0; i < positional; ++i) {
        bound[i] = args[i];
    }
    if (kwnames != nullptr) {
        const Py_ssize_t keyword_count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < keyword_count; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(keyword)) {
                binding_error::keywords_must_be_strings();
                return nullptr;
            }
            const Py_ssize_t index = find_parameter(function, keyword);
            if (index == -2) {
                return nullptr;
            }
            if (index == -1) {
                binding_error::unexpected_keyword(function, keyword);
                return nullptr;
            }
            // Catches both a parameter already given by position and a keyword that occurs twice.
            if (bound[index] != nullptr) {
                binding_error::multiple_values(function, keyword);
                return nullptr;
            }
            // The vectorcall convention puts keyword values right after the positional ones: with
            // nargs 2, the value of the first keyword is args[2].
            bound[index] = args[nargs + k];
        }
    }
    if (nargs > parameter_count) {
        binding_error::too_many_positional(function, nargs);
        return nullptr;
    }
    // Declared at function level so that the tuple, and the borrowed defaults in bound, stay alive
    // until call_body has returned.
    const HeldDefaults defaults(function);
    if (nargs < parameter_count) {
        const Py_ssize_t default_count = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
        // Can be zero or negative, since __defaults__ accepts a tuple of any length. With 2
        // parameters and 3 defaults it is -1: no parameter is required, and the first default is
        // never used.
        const Py_ssize_t required = parameter_count - default_count;
        // Slots below nargs are filled by position, so only the later required ones can be empty,
        // unless a keyword bound them.
        for (Py_ssize_t i = nargs; i < required; ++i) {
            if (bound[i] == nullptr) {
                binding_error::missing_positional(function, bound, required);
                return nullptr;
            }
        }
        // Defaults align with the last parameters.
        for (Py_ssize_t i = positional > required ? positional - required : 0; i < default_count;
             ++i) {
            // With 5 parameters, 4 defaults and nargs 2, required is 1 and i starts at 1, so slots
            // 2 to 4 take defaults 1 to 3. A slot that a keyword has filled keeps its value.
            if (bound[required + i] == nullptr) {
                bound[required + i] = PyTuple_GET_ITEM(defaults.get(), i);
            }
        }
    }
    return call_body(function, bound);
}

// Entry point of every call, chosen for the common cases first. Whatever the two quick paths can't
// bind, errors included, goes to call_with_binding, so messages are raised in one place.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) noexcept {
    FunctionObject* function = as_function(callable);
    // nargsf may carry the PY_VECTORCALL_ARGUMENTS_OFFSET flag in its top bit; the macro strips it
    // to leave the count.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t parameter_count = function->record->parameter_count;
    assert(parameter_count <= kMaxParameters);
    if (kwnames == nullptr) {
        if (nargs == parameter_count) {
            // An exact positional match needs no copy: the caller's array already has one value
            // per parameter, in order.
            return call_body(function, args);
        }
        // Positional arguments only, the rest from the defaults: no keyword
        // scan and no check for unbound slots.
        const HeldDefaults defaults(function);
        // Defaults align with the last parameters.
        const Py_ssize_t first_default =
            defaults ? parameter_count - PyTuple_GET_SIZE(defaults.get()) : parameter_count;
        // With 5 parameters and 4 defaults, first_default is 1: nargs 1 to 4 are served here,
        // while nargs 0 lacks a required argument and falls through to the error path.
        if (nargs < parameter_count && nargs >= first_default) {
            // One pass over the few slots: cheaper than a copy call for the
            // arguments and a second loop for the defaults.
            PyObject* bound[kMaxParameters];
            // The array starts uninitialised, so this loop must write each slot that the body may
            // read. For nargs 2 and first_default 1, slot 2 gets default 1.
            for (Py_ssize_t i = 0; i < parameter_count; ++i) {
                bound[i] =
                    i < nargs ? args[i] : PyTuple_GET_ITEM(defaults.get(), i - first_default);
            }
            return call_body(function, bound);
        }
    }
    return call_with_binding(function, args, nargs, kwnames);
}

// ---- Python-visible attributes -------------------------------------------

PyObject* get_name(PyObject* self, void*) noexcept {
    // read_field gives a reference of its own, and release passes it on to the caller as a getter
    // must.
    return read_field(as_function(self), &FunctionObject::name).release();
}

// Shared by __name__ and __qualname__. The interpreter passes nullptr for a deletion, which is
// refused with the same message as a value that is not a string.
int set_str_attribute(PyObject* self, PyObject*& slot, PyObject* value,
                      const char* message) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    // replace_field takes a reference over while the setter only borrows value, hence the new
    // reference.
    replace_field(as_function(self), slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_str_attribute(self, as_function(self)->name, value,
                             "__name__ must be set to a string object");
}

PyObject* get_qualname(PyObject* self, void*) noexcept {
    return read_field(as_function(self), &FunctionObject::qualname).release();
}

int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_str_attribute(self, as_function(self)->qualname, value,
                             "__qualname__ must be set to a string object");
}

/// A field of the function object, given to the shared getters and setters
/// below through their closure argument.
using Field = PyObject* FunctionObject::*;
// A pointer to member can't be converted to void*, so each one is kept in a variable whose address
// serves as the closure.
Field defaults_field = &FunctionObject::defaults;
Field kwdefaults_field = &FunctionObject::kwdefaults;
[[maybe_unused]] Field annotate_field = &FunctionObject::annotate;  // 3.14+
Field doc_field = &FunctionObject::doc;
Field module_field = &FunctionObject::module;

// Turns a closure back into the field itself. It returns a reference to the slot, so that
// replace_field can write to it in place.
PyObject*& field_of(PyObject* self, void* field) noexcept {
    return as_function(self)->*(*static_cast<Field*>(field));
}

/// A field that reads as None while unset (never set, set to None, or
/// deleted), as __defaults__, __doc__ and the like do on a plain function.
PyObject* get_or_none(PyObject* self, void* field) noexcept {
    PyObject* value = read_field(as_function(self), *static_cast<Field*>(field)).release();
    return value != nullptr ? value : Py_NewRef(Py_None);
}

/// A field that takes any object, and deletion.
int set_any(PyObject* self, PyObject* value, void* field) noexcept {
    // A deletion arrives as nullptr, which Py_XNewRef lets through, so the field becomes unset and
    // get_or_none reads it as None.
    replace_field(as_function(self), field_of(self, field), Py_XNewRef(value));
    return 0;
}

// None and deletion both store nullptr, meaning no defaults. The tuple check must stay here,
// because calls use the unchecked tuple macros on this field; the length is left open, and the
// binding code copes with a tuple longer than the parameter list.
int set_defaults(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    replace_field(as_function(self), as_function(self)->defaults, Py_XNewRef(value));
    return 0;
}

// Accepts a dict, or None or deletion to unset it. Argument binding reads only defaults, so this
// value does not change how a call is bound.
int set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    replace_field(as_function(self), as_function(self)->kwdefaults, Py_XNewRef(value));
    return 0;
}

// Takes the stored dict if there is one, else calls annotate, else makes an empty dict. The result
// is stored, so changes made to the returned dict show up in the next read.
PyObject* get_annotations(PyObject* self, void*) noexcept {
    FunctionObject* function = as_function(self);
    Ref annotations = read_field(function, &FunctionObject::annotations);
    if (annotations) {
        return annotations.release();
    }
    // An __annotate__ set since gives them, in the VALUE format (1).
    const Ref annotate = read_field(function, &FunctionObject::annotate);
    if (annotate) {
        Ref format = Ref::steal(PyLong_FromLong(1));
        // If the format number could not be made, the empty Ref leads to the same error return as
        // a failed call. The Ref named annotate keeps the callable alive even if its own code
        // replaces __annotate__.
        annotations =
            format ? Ref::steal(PyObject_CallOneArg(annotate.get(), format.get())) : Ref{};
        if (!annotations) {
            return nullptr;
        }
        // Checked before storing, so that the field holds a dict or nothing, as set_annotations
        // also ensures.
        if (!PyDict_Check(annotations.get())) {
            compat::annotate_returned_non_dict(annotations.get());
            return nullptr;
        }
    } else {
        annotations = Ref::steal(PyDict_New());
        if (!annotations) {
            return nullptr;
        }
    }
    // One reference goes to the field, the other to the caller. The callable in annotate stays
    // set.
    replace_field(function, function->annotations, Py_NewRef(annotations.get()));
    return annotations.release();
}

/// __annotations__ and __annotate__ together: setting either clears the other.
void replace_annotations(FunctionObject* function, PyObject* annotations,
                         PyObject* annotate) noexcept {
    // Takes over both references. Both fields change under one lock, so that no thread reading
    // under it sees the new value of one beside the old value of the other; the old objects are
    // released after the lock, as in replace_field.
    PyObject* old_annotations = nullptr;
    PyObject* old_annotate = nullptr;
    VSTRINGS_BEGIN_CRITICAL_SECTION(as_object(function));
    old_annotations = function->annotations;
    old_annotate = function->annotate;
    function->annotations = annotations;
    function->annotate = annotate;
    VSTRINGS_END_CRITICAL_SECTION();
    Py_XDECREF(old_annotations);
    Py_XDECREF(old_annotate);
}

int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    // Clearing annotate as well keeps it from refilling the annotations: after None or a deletion,
    // the next read makes an empty dict.
    replace_annotations(as_function(self), Py_XNewRef(value), nullptr);
    return 0;
}

[[maybe_unused]] int set_annotate(PyObject* self, PyObject* value, void*) noexcept {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    FunctionObject* function = as_function(self);
    if (value == Py_None) {
        // None drops only the callable; annotations already stored stay readable, unlike in the
        // case below.
        replace_field(function, function->annotate, nullptr);
        return 0;
    }
    if (!PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    // Dropping the stored annotations makes the next get_annotations call the new callable.
    replace_annotations(function, nullptr, Py_NewRef(value));
    return 0;
}

[[maybe_unused]] PyObject* get_type_params(PyObject* self, void*) noexcept {
    PyObject* type_params = read_field(as_function(self), &FunctionObject::type_params).release();
    if (type_params == nullptr) {
        return PyTuple_New(0);
    }
    return type_params;
}

[[maybe_unused]] int set_type_params(PyObject* self, PyObject* value, void*) noexcept {
    if (value == nullptr || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    replace_field(as_function(self), as_function(self)->type_params, Py_NewRef(value));
    return 0;
}

// code has no setter in function_getset, so it is read without the lock, unlike the replaceable
// fields.
PyObject* get_code(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->code);
}

PyObject* get_closure(PyObject*, void*) noexcept {
    Py_RETURN_NONE;
}

// One entry a line; the version-dependent entries come from compat.hpp.
// clang-format off
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_or_none, set_defaults, nullptr, &defaults_field},
    {"__kwdefaults__", get_or_none, set_kwdefaults, nullptr, &kwdefaults_field},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    VSTRINGS_ANNOTATE_GETSET(get_or_none, set_annotate, &annotate_field)
    VSTRINGS_TYPE_PARAMS_GETSET(get_type_params, set_type_params)
    {"__doc__", get_or_none, set_any, nullptr, &doc_field},
    {"__module__", get_or_none, set_any, nullptr, &module_field},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// clang-format on

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", compat::kMemberSsize, offsetof(FunctionObject, vectorcall),
     compat::kMemberReadonly, nullptr},
    {"__dictoffset__", compat::kMemberSsize, offsetof(FunctionObject, dict),
     compat::kMemberReadonly, nullptr},
    {"__weaklistoffset__", compat::kMemberSsize, offsetof(FunctionObject, weakreflist),
     compat::kMemberReadonly, nullptr},
    {"__globals__", compat::kMemberObject, offsetof(FunctionObject, globals),
     compat::kMemberReadonly, nullptr},
    {"__builtins__", compat::kMemberObject, offsetof(FunctionObject, builtins),
     compat::kMemberReadonly, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

/// Pickles by reference, as functions defined in source do.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    // When __reduce__ returns a string, pickle takes it as the name of a global and saves only
    // that reference, so unpickling needs the function to be reachable under its qualified name.
    return read_field(as_function(self), &FunctionObject::qualname).release();
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* function_repr(PyObject* self) noexcept {
    // Held by a Ref, so that another thread setting __qualname__ can't free the string while it is
    // being formatted.
    const Ref qualname = read_field(as_function(self), &FunctionObject::qualname);
    return PyUnicode_FromFormat("<function %U at %p>", qualname.get(), self);
}

/// On a class the function itself, on an instance a bound method.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

// Reports every reference the object owns, its heap type included. A field that owns a reference
// but is left out would keep the collector from freeing cycles through it, such as globals holding
// the function that holds globals.
int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    FunctionObject* function = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(function->globals);
    Py_VISIT(function->builtins);
    Py_VISIT(function->constants);
    Py_VISIT(function->parameter_names);
    Py_VISIT(function->name);
    Py_VISIT(function->qualname);
    Py_VISIT(function->doc);
    Py_VISIT(function->module);
    Py_VISIT(function->defaults);
#ifdef Py_GIL_DISABLED
    // A reference separate from the one in defaults, so it is visited even when both point to the
    // same tuple: the collector expects one visit for each owned reference.
    Py_VISIT(function->initial_defaults);
#endif
    Py_VISIT(function->kwdefaults);
    Py_VISIT(function->annotations);
    Py_VISIT(function->annotate);
    Py_VISIT(function->type_params);
    Py_VISIT(function->code);
    Py_VISIT(function->inner_code);
    Py_VISIT(function->dict);
    return 0;
}

// Breaks cycles for the collector and also serves function_dealloc. Py_CLEAR sets a field to
// nullptr before it releases the old value, so code run by that release does not find a dying
// object there.
int function_clear(PyObject* self) noexcept {
    FunctionObject* function = as_function(self);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->builtins);
    Py_CLEAR(function->constants);
    Py_CLEAR(function->parameter_names);
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->doc);
    Py_CLEAR(function->module);
    Py_CLEAR(function->defaults);
#ifdef Py_GIL_DISABLED
    Py_CLEAR(function->initial_defaults);
#endif
    Py_CLEAR(function->kwdefaults);
    Py_CLEAR(function->annotations);
    Py_CLEAR(function->annotate);
    Py_CLEAR(function->type_params);
    Py_CLEAR(function->code);
    Py_CLEAR(function->inner_code);
    Py_CLEAR(function->dict);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    // Untracked first, so that a collection started by the releases below does not traverse a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    // An instance of a heap type owns a reference to its type. The type is read before the memory
    // is freed and released last, because tp_free is still needed from it.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

// Instances come from function_new alone, as instantiation from Python is disallowed. The method
// descriptor flag lets the interpreter call a method with the instance as first argument and no
// bound method object, which is valid only while function_descr_get binds in just that way.
PyType_Spec function_spec = {
    "vantorra.utils.strings.compiled_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

// Interned names are what lets the identity pass in find_parameter succeed. On failure the partly
// filled tuple is released with its remaining slots still nullptr, which tuples allow.
Ref parameter_names_new(const FunctionRecord& record) noexcept {
    Ref names = Ref::steal(PyTuple_New(record.parameter_count));
    if (!names) {
        return {};
    }
    for (int i = 0; i < record.parameter_count; ++i) {
        PyObject* name = PyUnicode_InternFromString(record.parameters[i]);
        if (name == nullptr) {
            return {};
        }
        PyTuple_SET_ITEM(names.get(), i, name);
    }
    return names;
}

}  // namespace

// Ties the type to its module, which generator_class_new later reads back with PyType_GetModule.
Ref function_type_new(PyObject* module) noexcept {
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &function_spec, nullptr));
    if (!type && !PyErr_Occurred()) {
        // CPython 3.11 returns NULL without an exception when it cannot
        // allocate the copy of the type's name.
        PyErr_NoMemory();
    }
    return type;
}

Ref function_new(PyTypeObject* type, const Namespace& ns, PyObject* constants, PyObject* filename,
                 const FunctionParts& parts) noexcept {
    assert(parts.record.parameter_count <= kMaxParameters);
    // The zeroed memory makes each early return below sound: dropping the Ref runs
    // function_dealloc, which skips fields that are still nullptr.
    Ref object = Ref::steal(type->tp_alloc(type, 0));
    if (!object) {
        return {};
    }
    FunctionObject* function = as_function(object.get());
    function->vectorcall = function_vectorcall;
    // Only the address is kept, so the record must outlive every function made from it.
    function->record = &parts.record;
    function->body = parts.body;
    function->globals = Py_NewRef(ns.globals);
    function->builtins = Py_NewRef(ns.builtins);
    function->constants = Py_NewRef(constants);
    function->defaults = Py_XNewRef(parts.defaults);
#ifdef Py_GIL_DISABLED
    function->initial_defaults = Py_XNewRef(parts.defaults);
#endif
    function->annotations = Py_XNewRef(parts.annotations);
    // Each step runs only if the previous one succeeded: no call with an error set.
    if ((function->parameter_names = parameter_names_new(parts.record).release()) == nullptr ||
        (function->name = PyUnicode_InternFromString(parts.record.name)) == nullptr ||
        (function->qualname = PyUnicode_FromString(parts.record.qualname)) == nullptr ||
        (function->doc = PyUnicode_FromString(parts.doc)) == nullptr ||
        (function->code = code_new(parts.record, filename, function->doc).release()) == nullptr) {
        return {};
    }
    if (parts.inner_record != nullptr) {
        function->inner_code = code_new(*parts.inner_record, filename).release();
        if (function->inner_code == nullptr) {
            return {};
        }
    }
    // Like a function defined in source, __module__ is the namespace's __name__.
    if (PyDict_GetItemRef(ns.globals, constant(constants, Const::dunder_name), &function->module) <
        0) {
        // Only a failed lookup ends here. A missing __name__ gives 0 and leaves module as nullptr,
        // which reads as None.
        return {};
    }
    return object;
}

// function_vectorcall itself has internal linkage; this pointer, declared extern in the header,
// lets other sources compare against it or call it.
const vectorcallfunc function_vectorcall_entry = function_vectorcall;

}  // namespace vstrings
