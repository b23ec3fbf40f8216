/*
 * Turns function records into code objects and puts them into tracebacks as entries. A record
 * becomes an empty code object, code.replace gives it the record's names and flags, a frame is
 * made from it, and a traceback object links that frame to the existing chain. The state shared by
 * these steps is the thread's raised exception: it is taken out before Python calls are made and
 * put back afterwards, so failures on the way cannot displace it.
 */
#include "traceback.hpp"

#include <frameobject.h>

#include <utility>

namespace vstrings {
namespace {

constexpr int kFunctionFlags = CO_OPTIMIZED | CO_NEWLOCALS;

// Parameters come first, then locals: with 2 parameters and 1 local, index 2 reads locals[0]. The
// tuple takes over each interned name's reference.
Ref names_tuple(const FunctionRecord& record) noexcept {
    const Py_ssize_t size = record.parameter_count + record.local_count;
    Ref names = Ref::steal(PyTuple_New(size));
    if (!names) {
        return {};
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        const char* text = i < record.parameter_count ? record.parameters[i]
                                                      : record.locals[i - record.parameter_count];
        PyObject* name = PyUnicode_InternFromString(text);
        if (name == nullptr) {
            return {};
        }
        PyTuple_SET_ITEM(names.get(), i, name);
    }
    return names;
}

/// code.replace(**changes)
Ref code_replace(PyObject* code, PyObject* changes) noexcept {
    Ref replace = Ref::steal(PyObject_GetAttrString(code, "replace"));
    if (!replace) {
        return {};
    }
    Ref no_arguments = Ref::steal(PyTuple_New(0));
    if (!no_arguments) {
        return {};
    }
    return Ref::steal(PyObject_Call(replace.get(), no_arguments.get(), changes));
}

/// co_flags of a def like `record`'s, on the running version.
int function_code_flags(const FunctionRecord& record, bool has_doc) noexcept {
    int flags = kFunctionFlags;
    if (has_doc) {
        flags |= compat::kDocstringCodeFlag;
    }
    if (record.method) {
        flags |= compat::kMethodCodeFlag;
    }
    return flags;
}

}  // namespace

// Returns an empty Ref with an error set if any step fails. The code starts with a placeholder
// file name, which the replace call overwrites along with the other fields.
Ref code_new(const FunctionRecord& record, PyObject* filename, PyObject* doc) noexcept {
    // The file name goes in as a str: a path that is not valid UTF-8 (a
    // surrogate-escaped one) has no char* form.
    Ref empty = Ref::steal(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty("", record.name, record.first_line)));
    if (!empty) {
        return {};
    }
    Ref varnames = names_tuple(record);
    if (!varnames) {
        return {};
    }
    Ref qualname = Ref::steal(PyUnicode_FromString(record.qualname));
    if (!qualname) {
        return {};
    }
    // Module and class bodies are not optimised function scopes.
    const bool is_body = &record == &kModuleBodyRecord || &record == &kClassBodyRecord;
    // Bodies are recognised by address, so a copy of either body record would get function flags.
    // Zero flags lack CO_OPTIMIZED, which add_traceback_entry tests when choosing the frame's
    // locals.
    const int flags = is_body ? 0 : function_code_flags(record, doc != nullptr);
    // co_nlocals is read from the tuple itself, so it always agrees with co_varnames.
    Ref changes = Ref::steal(
        Py_BuildValue("{s:i,s:n,s:O,s:O,s:O,s:i}", "co_argcount", record.parameter_count,
                      "co_nlocals", PyTuple_GET_SIZE(varnames.get()), "co_varnames", varnames.get(),
                      "co_qualname", qualname.get(), "co_filename", filename, "co_flags", flags));
    if (!changes) {
        return {};
    }
    // The empty code's own bytecode reads no constant.
    if (doc != nullptr) {
        Ref consts = Ref::steal(PyTuple_Pack(1, doc));
        if (!consts || PyDict_SetItemString(changes.get(), "co_consts", consts.get()) < 0) {
            return {};
        }
    }
    return code_replace(empty.get(), changes.get());
}

// Does nothing when no exception is raised.
void add_traceback_entry(PyObject* code, PyObject* globals, int line) noexcept {
    Ref error = take_raised_exception();
    if (!error) {
        return;
    }
    // A module body's frame has the module namespace as its locals.
    PyObject* locals =
        (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_OPTIMIZED) ? nullptr : globals;
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, locals)));
    if (frame) {
        Ref traceback = Ref::steal(PyException_GetTraceback(error.get()));
        // An entry with no instruction offset reports its own line number.
        Ref entry = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyTraceBack_Type),
                                                     "OOii", traceback ? traceback.get() : Py_None,
                                                     frame.get(), -1, line));
        if (entry) {
            PyException_SetTraceback(error.get(), entry.get());
        }
    }
    // Drops an error left by a failed frame or traceback call before the original exception
    // returns.
    PyErr_Clear();
    raise_again(std::move(error));
}

// Makes the code object on demand, then passes it to the overload above.
void add_traceback_entry(const FunctionRecord& record, PyObject* filename, PyObject* globals,
                         int line) noexcept {
    Ref code;
    {
        // This scope has to end before the entry is added: the destructor puts the exception back,
        // and the other overload needs to find it raised.
        PendingError pending;
        code = code_new(record, filename);
        // Discards a code_new failure, leaving code empty so that the entry is skipped.
        PyErr_Clear();
    }
    if (code) {
        add_traceback_entry(code.get(), globals, line);
    }
}

}  // namespace vstrings
