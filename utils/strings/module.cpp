// The module's entry point, its definition, and the load sequence that binds
// every module-level name of a new module object. The composition root: the
// module state is plain data, and here each room that keeps a part of it is
// wired to a module object when it loads and unwired when it is freed.
#include <algorithm>

#include "class_call.hpp"
#include "demo.hpp"
#include "duties.hpp"
#include "generator.hpp"
#include "json_bytes.hpp"
#include "lookup_cache.hpp"
#include "module_state.hpp"
#include "texts.hpp"
#include "traceback.hpp"

namespace vstrings {
namespace {

/// name = __import__(name, globals, None, fromlist, 0), through the builtin
/// __import__ as it is bound at the moment (so a replaced one is honoured).
Ref import_module(const LoadContext& context, const char* name, PyObject* fromlist) noexcept {
    Ref import_name = Ref::steal(PyUnicode_InternFromString("__import__"));
    if (!import_name) {
        return {};
    }
    PyObject* found = nullptr;
    PyDict_GetItemRef(context.ns.builtins, import_name.get(), &found);
    const Ref import_function = Ref::steal(found);
    if (!import_function) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "__import__ not found");
        }
        return {};
    }
    Ref module_name = Ref::steal(PyUnicode_FromString(name));
    if (!module_name) {
        return {};
    }
    Ref level = Ref::steal(PyLong_FromLong(0));
    if (!level) {
        return {};
    }
    PyObject* arguments[5] = {module_name.get(), context.ns.globals, Py_None,
                              fromlist != nullptr ? fromlist : Py_None, level.get()};
    return Ref::steal(PyObject_Vectorcall(import_function.get(), arguments, 5, nullptr));
}

/// from <module> import <name>: the attribute, else an already imported
/// submodule of that name, else ImportError.
Ref import_from(PyObject* module, const char* name) noexcept {
    Ref attribute_name = Ref::steal(PyUnicode_InternFromString(name));
    if (!attribute_name) {
        return {};
    }
    Ref value = Ref::steal(PyObject_GetAttr(module, attribute_name.get()));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    Ref package_name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    if (package_name && PyUnicode_Check(package_name.get())) {
        Ref full_name =
            Ref::steal(PyUnicode_FromFormat("%U.%U", package_name.get(), attribute_name.get()));
        if (!full_name) {
            return {};
        }
        value = Ref::steal(PyImport_GetModule(full_name.get()));
        if (value || PyErr_Occurred()) {
            return value;
        }
    } else {
        package_name.reset();
    }
    PyErr_Clear();
    Ref shown_name = package_name ? Ref::borrow(package_name.get())
                                  : Ref::steal(PyUnicode_FromString("<unknown module name>"));
    if (!shown_name) {
        return {};
    }
    Ref location = Ref::steal(PyModule_GetFilenameObject(module));
    if (!location || !PyUnicode_Check(location.get())) {
        PyErr_Clear();
        location = Ref::steal(PyUnicode_FromString("unknown location"));
        if (!location) {
            return {};
        }
    }
    Ref message =
        Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", attribute_name.get(),
                                        shown_name.get(), location.get()));
    if (message) {
        PyErr_SetImportError(message.get(), package_name.get(), nullptr);
    }
    return {};
}

bool bind(const LoadContext& context, const char* name, PyObject* value) noexcept {
    return PyDict_SetItemString(context.ns.globals, name, value) == 0;
}

/// import <name>
bool import_standard_module(const LoadContext& context, const char* name) noexcept {
    Ref module = import_module(context, name, nullptr);
    return module && bind(context, name, module.get());
}

/// from typing import Any, Dict, Optional
int import_typing_names(const LoadContext& context) noexcept {
    static constexpr const char* kNames[] = {"Any", "Dict", "Optional"};
    Ref fromlist = Ref::steal(Py_BuildValue("(sss)", kNames[0], kNames[1], kNames[2]));
    if (!fromlist) {
        return -1;
    }
    Ref typing_name = Ref::steal(PyUnicode_FromString("typing"));
    if (!typing_name) {
        return -1;
    }
    Ref typing = Ref::steal(PyImport_ImportModuleLevelObject(typing_name.get(), context.ns.globals,
                                                             nullptr, fromlist.get(), 0));
    if (!typing) {
        return -1;
    }
    for (const char* name : kNames) {
        Ref value = import_from(typing.get(), name);
        if (!value || !bind(context, name, value.get())) {
            return -1;
        }
    }
    return 0;
}

/// from <module> import <name>
bool import_sibling_function(const LoadContext& context, const char* module_name,
                             const char* name) noexcept {
    Ref fromlist = Ref::steal(Py_BuildValue("(s)", name));
    if (!fromlist) {
        return false;
    }
    Ref module = import_module(context, module_name, fromlist.get());
    if (!module) {
        return false;
    }
    Ref value = import_from(module.get(), name);
    return value && bind(context, name, value.get());
}

/// if __name__ == "__main__": -1 on error, else the truth of the comparison.
int runs_as_main(const LoadContext& context) noexcept {
    Ref name = lookup_name(context.ns, context.get(Const::dunder_name));
    if (!name) {
        return -1;
    }
    Ref main_name = Ref::steal(PyUnicode_FromString("__main__"));
    if (!main_name) {
        return -1;
    }
    Ref equal = Ref::steal(PyObject_RichCompare(name.get(), main_name.get(), Py_EQ));
    return equal ? PyObject_IsTrue(equal.get()) : -1;
}

/// The load sequence; returns 0, or the line of the statement that failed.
int load(const LoadContext& context) noexcept {
    Ref doc = Ref::steal(PyUnicode_FromString(text::kModuleDoc));
    if (!doc || !bind(context, "__doc__", doc.get())) {
        return kModuleBodyRecord.first_line;
    }
    struct StandardImport {
        const char* name;
        int line;
    };
    static constexpr StandardImport kStandardImports[] = {
        {"hashlib", line::kImportHashlib},   {"base64", line::kImportBase64},
        {"datetime", line::kImportDatetime}, {"json", line::kImportJson},
        {"secrets", line::kImportSecrets},   {"string", line::kImportString},
    };
    for (const StandardImport& import : kStandardImports) {
        if (!import_standard_module(context, import.name)) {
            return import.line;
        }
    }
    if (import_typing_names(context) < 0) {
        return line::kImportTyping;
    }
    if (!import_sibling_function(context, "vantorra.security.base64s", "b64encode")) {
        return line::kImportBase64s;
    }
    if (!import_sibling_function(context, "vantorra.security.md5s", "md5")) {
        return line::kImportMd5s;
    }
    Ref generator_class = generator_class_new(context);
    if (!generator_class || !bind(context, "UniCodeGenerator", generator_class.get())) {
        return line::kClass;
    }
    Ref dumps = json_dumps_function_new(context);
    if (!dumps || !bind(context, kJsonDumpsRecord.name, dumps.get())) {
        return line::kJsonDumpsDef;
    }
    Ref loads = json_loads_function_new(context);
    if (!loads || !bind(context, kJsonLoadsRecord.name, loads.get())) {
        return line::kJsonLoadsDef;
    }
    const int as_main = runs_as_main(context);
    if (as_main < 0) {
        return line::kMainCheck;
    }
    if (as_main) {
        return run_demonstration(context);
    }
    return 0;
}

/// The module's directory joined with the source file name. The path stays a
/// str throughout: one that is not valid UTF-8 (surrogate-escaped) has no
/// UTF-8 form.
Ref source_filename(PyObject* globals) noexcept {
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(globals, "__file__", &found) < 0) {
        PyErr_Clear();  // as for a missing __file__
    }
    const Ref held = Ref::steal(found);
    PyObject* file = held.get();
    if (file == nullptr || !PyUnicode_Check(file)) {
        return Ref::steal(PyUnicode_FromString(kSourceFileName));
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(file);
    const Py_ssize_t slash = PyUnicode_FindChar(file, '/', 0, length, -1);
    const Py_ssize_t backslash = PyUnicode_FindChar(file, '\\', 0, length, -1);
    if (slash == -2 || backslash == -2) {
        return {};
    }
    const Py_ssize_t directory_end = std::max(slash, backslash) + 1;
    Ref directory = Ref::steal(PyUnicode_Substring(file, 0, directory_end));
    if (!directory) {
        return {};
    }
    return Ref::steal(PyUnicode_FromFormat("%U%s", directory.get(), kSourceFileName));
}

/// After a failed load: drop the module from sys.modules under its __name__,
/// but only when that entry is this module object and not someone else's.
void forget_failed_module(PyObject* module, PyObject* globals) noexcept {
    PendingError pending;
    PyObject* found = nullptr;
    PyDict_GetItemStringRef(globals, "__name__", &found);
    const Ref name = Ref::steal(found);
    if (name) {
        PyObject* modules = PyImport_GetModuleDict();
        PyObject* entry = nullptr;
        PyDict_GetItemRef(modules, name.get(), &entry);
        const Ref held_entry = Ref::steal(entry);
        if (entry == module && PyDict_DelItem(modules, name.get()) < 0) {
            PyErr_Clear();
        }
    }
    PyErr_Clear();
}

/// Wires the rooms to the module's state: each takes its own watcher, and
/// the state gets the module's constants and duty code. False with an error
/// set when an object cannot be made (the watchers never fail).
bool state_wire(ModuleState* state) noexcept {
    lookup_cache_watch(state);
    class_call_watch(state);
    state->constants = constants_new().release();
    if (state->constants == nullptr) {
        return false;
    }
    state->duty_code = duty_code_new().release();
    return state->duty_code != nullptr;
}

int strings_exec(PyObject* module) noexcept {
    ModuleState* state = module_state(module);
    if (!state_wire(state)) {
        return -1;
    }
    PyObject* globals = PyModule_GetDict(module);
    Ref builtins = Ref::borrow(PyEval_GetBuiltins());
    Ref function_type = function_type_new(module);
    Ref filename = function_type ? source_filename(globals) : Ref{};
    if (!builtins || !filename) {
        return -1;
    }
    const LoadContext context{state,
                              {globals, builtins.get()},
                              reinterpret_cast<PyTypeObject*>(function_type.get()),
                              filename.get()};
    const int failed_line = load(context);
    if (failed_line == 0) {
        return 0;
    }
    add_traceback_entry(kModuleBodyRecord, filename.get(), globals, failed_line);
    forget_failed_module(module, globals);
    return -1;
}

int strings_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    return module_state_traverse(module_state(module), visit, arg);
}

int strings_clear(PyObject* module) noexcept {
    PendingError pending;
    ModuleState* state = module_state(module);
    class_call_unguard(state);
    module_state_clear(state);
    return 0;
}

/// Unwires the rooms: the class's call path goes back to the interpreter's
/// before its watcher goes away, and every lookup cache entry ends.
void strings_free(void* module) noexcept {
    PendingError pending;
    ModuleState* state = module_state(static_cast<PyObject*>(module));
    class_call_unwatch(state);
    lookup_cache_unwatch(state);
    module_state_clear(state);
}

PyModuleDef_Slot strings_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(strings_exec)},
    VSTRINGS_INTERPRETER_SLOTS{0, nullptr},
};

PyModuleDef strings_definition = {
    PyModuleDef_HEAD_INIT, "strings",        nullptr,       sizeof(ModuleState), nullptr,
    strings_slots,         strings_traverse, strings_clear, strings_free,
};

}  // namespace
}  // namespace vstrings

PyMODINIT_FUNC PyInit_strings(void) {
    return PyModuleDef_Init(&vstrings::strings_definition);
}
