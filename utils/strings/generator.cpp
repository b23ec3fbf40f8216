// UniCodeGenerator as the class body makes it: its namespace in the body's
// order, its two functions with their defaults and annotations, then the call
// to type, and the class's own call path.
#include "generator.hpp"

#include "class_call.hpp"
#include "generator_methods.hpp"
#include "texts.hpp"
#include "traceback.hpp"

namespace vstrings {
namespace {

/// __init__'s defaults but prefix_date (True) and the character set, which
/// the class body computes.
constexpr int kDefaultRandomLength = 6;
constexpr const char kDefaultSeparator[] = "-";

/// A class-body statement failed: add the class body's entry at `line`.
Ref fail_in_class_body(const LoadContext& context, int line) noexcept {
    // Expects the exception to be set already. The empty Ref it returns lets callers add the entry
    // and leave in one statement.
    add_traceback_entry(kClassBodyRecord, context.filename, context.ns.globals, line);
    return {};
}

/// string.ascii_uppercase + string.digits, through the module global `string`.
Ref default_charset(const LoadContext& context) noexcept {
    Ref name = Ref::steal(PyUnicode_InternFromString("string"));
    if (!name) {
        return {};
    }
    Ref first = lookup_name(context.ns, name.get());
    if (!first) {
        return {};
    }
    Ref uppercase = Ref::steal(PyObject_GetAttrString(first.get(), "ascii_uppercase"));
    if (!uppercase) {
        return {};
    }
    // The expression names the global twice and Python would evaluate each mention, so the name is
    // looked up again, after the first attribute was read, in the same order.
    Ref second = lookup_name(context.ns, name.get());
    if (!second) {
        return {};
    }
    Ref digits = Ref::steal(PyObject_GetAttrString(second.get(), "digits"));
    if (!digits) {
        return {};
    }
    // With the standard string module this gives 26 letters followed by 10 digits, 36 characters.
    // A failed addition comes back as an empty Ref for the caller to report.
    return Ref::steal(PyNumber_Add(uppercase.get(), digits.get()));
}

// The character set is computed once, while the class is being made, and kept in the defaults
// tuple, so later changes to the global do not reach it. Its failure is reported at a line of its
// own, the other failures at the def line.
Ref init_function_new(const LoadContext& context) noexcept {
    Ref charset = default_charset(context);
    if (!charset) {
        return fail_in_class_body(context, line::kCharsetDefault);
    }
    // (prefix_date=True, random_length=6, charset=<the default>, separator="-")
    Ref defaults = Ref::steal(
        Py_BuildValue("(OiOs)", Py_True, kDefaultRandomLength, charset.get(), kDefaultSeparator));
    if (!defaults) {
        return fail_in_class_body(context, line::kInitDef);
    }
    Ref annotations = Ref::steal(Py_BuildValue("{sOsOsOsO}", "prefix_date", &PyBool_Type,
                                               "random_length", &PyLong_Type, "charset",
                                               &PyUnicode_Type, "separator", &PyUnicode_Type));
    if (!annotations) {
        return fail_in_class_body(context, line::kInitDef);
    }
    // The four defaults belong to the last four parameters, in tuple order. No inner record is
    // given, so inner_code stays nullptr.
    Ref function = context.make_function(
        {kInitRecord, init_body, text::kInitDoc, defaults.get(), annotations.get()});
    if (!function) {
        return fail_in_class_body(context, line::kInitDef);
    }
    return function;
}

// Its single default is None, for the last parameter. The annotation is evaluated now rather than
// at the first call, so the global datetime must be bound before the class is made.
Ref generate_function_new(const LoadContext& context) noexcept {
    Ref defaults = Ref::steal(PyTuple_Pack(1, Py_None));
    if (!defaults) {
        return fail_in_class_body(context, line::kGenerateDef);
    }
    Ref datetime_module = lookup_name(context.ns, context.get(Const::datetime));
    if (!datetime_module) {
        return fail_in_class_body(context, line::kGenerateDef);
    }
    Ref date_class = Ref::steal(PyObject_GetAttr(datetime_module.get(), context.get(Const::date)));
    if (!date_class) {
        return fail_in_class_body(context, line::kGenerateDef);
    }
    Ref annotations =
        Ref::steal(Py_BuildValue("{sOsO}", "date", date_class.get(), "return", &PyUnicode_Type));
    if (!annotations) {
        return fail_in_class_body(context, line::kGenerateDef);
    }
    // The extra record makes function_new build a second code object, for the generator expression
    // inside the body.
    Ref function = context.make_function({kGenerateRecord, generate_body, text::kGenerateDoc,
                                          defaults.get(), annotations.get(), &kGenexprRecord});
    if (!function) {
        return fail_in_class_body(context, line::kGenerateDef);
    }
    return function;
}

/// Fills the class namespace in the order the class body does.
Ref class_namespace_new(const LoadContext& context) noexcept {
    // Insertion order matters, since it carries over to the class's __dict__. Failing to create
    // the dict adds no traceback entry, as no statement of the body has begun.
    Ref ns = Ref::steal(PyDict_New());
    if (!ns) {
        return {};
    }
    Ref module_name = lookup_name(context.ns, context.get(Const::dunder_name));
    if (!module_name || PyDict_SetItemString(ns.get(), "__module__", module_name.get()) < 0) {
        return fail_in_class_body(context, line::kClass);
    }
    Ref doc = Ref::steal(PyUnicode_FromString(text::kClassDoc));
    if (!doc || PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0) {
        return fail_in_class_body(context, line::kClass);
    }
    Ref qualname = Ref::steal(PyUnicode_FromString(kClassBodyRecord.qualname));
    if (!qualname || PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0) {
        return fail_in_class_body(context, line::kClass);
    }
    Ref init = init_function_new(context);
    // init_function_new has already added the entry for its own failure; adding one here would
    // show the class body twice. The same holds for generate below.
    if (!init) {
        return {};
    }
    if (PyDict_SetItemString(ns.get(), kInitRecord.name, init.get()) < 0) {
        return fail_in_class_body(context, line::kInitDef);
    }
    Ref generate = generate_function_new(context);
    if (!generate) {
        return {};
    }
    if (PyDict_SetItemString(ns.get(), kGenerateRecord.name, generate.get()) < 0) {
        return fail_in_class_body(context, line::kGenerateDef);
    }
    return ns;
}

}  // namespace

// Calls type(name, (), namespace), as a class statement without bases does. Errors from the class
// body arrive here with their traceback entry added, while errors in building the call add none.
Ref generator_class_new(const LoadContext& context) noexcept {
    Ref ns = class_namespace_new(context);
    if (!ns) {
        return {};
    }
    Ref arguments = Ref::steal(Py_BuildValue("(s()O)", kClassBodyRecord.name, ns.get()));
    if (!arguments) {
        return {};
    }
    Ref keywords = Ref::steal(PyDict_New());
    if (!keywords) {
        return {};
    }
    Ref cls = Ref::steal(
        PyObject_Call(reinterpret_cast<PyObject*>(&PyType_Type), arguments.get(), keywords.get()));
    // The call path is installed only on a class that was really made; otherwise the empty Ref and
    // its exception go to the caller.
    if (cls) {
        // The module the function type was made for: this load's.
        PyObject* module = PyType_GetModule(context.function_type);
        if (module == nullptr) {
            PyErr_Clear();  // no path of its own then; the class works either way
        }
        // module is borrowed and may be nullptr here, after the error was cleared so that a valid
        // class is not returned with an exception set.
        class_call_install(context.state, module, cls.get());
    }
    return cls;
}

}  // namespace vstrings
