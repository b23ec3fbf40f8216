// json_dumps_bytes and json_loads_bytes: dicts to compact UTF-8 JSON bytes and
// back, through the module global `json`.
#include "json_bytes.hpp"

#include "attribute_and_call.hpp"
#include "texts.hpp"

namespace vstrings {
namespace {

/// json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
PyObject* dumps_body(FunctionObject* function, PyObject* const* arguments,
                     PyThreadState* tstate) noexcept {
    Ref json_module = function->lookup(Const::json, CacheSlot::json);
    if (!json_module) {
        function->fail_at(line::kDumps);
        return nullptr;
    }
    Ref dumps = function->attribute(json_module.get(), Const::dumps, CacheSlot::json);
    if (!dumps) {
        function->fail_at(line::kDumps);
        return nullptr;
    }
    PyObject* call[4] = {nullptr, arguments[0], function->get(Const::dumps_separators), Py_False};
    Ref text =
        Ref::steal(vectorcall(tstate, dumps.get(), call + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                              function->get(Const::dumps_kwnames)));
    if (!text) {
        function->fail_at(line::kDumps);
        return nullptr;
    }
    Ref encoded =
        PyUnicode_CheckExact(text.get())
            ? Ref::steal(PyUnicode_AsUTF8String(text.get()))
            : call_method(function->get(Const::encode), text.get(), function->get(Const::utf_8));
    if (!encoded) {
        function->fail_at(line::kDumps);
    }
    return encoded.release();
}

/// isinstance(value, kind) with the exact-type answer taken without a call.
int is_instance(PyObject* value, PyTypeObject* kind) noexcept {
    if (Py_IS_TYPE(value, kind) || PyType_IsSubtype(Py_TYPE(value), kind)) {
        return 1;
    }
    return PyObject_IsInstance(value, reinterpret_cast<PyObject*>(kind));
}

/// isinstance(b, (bytes, bytearray))
int is_bytes_or_bytearray(PyObject* value) noexcept {
    const int is_bytes = is_instance(value, &PyBytes_Type);
    if (is_bytes != 0) {
        return is_bytes;
    }
    return is_instance(value, &PyByteArray_Type);
}

/// The guarded block: json.loads(bytes(b).decode("utf-8")).
Ref decode(FunctionObject* function, PyObject* b, PyThreadState* tstate) noexcept {
    Ref json_module = function->lookup(Const::json, CacheSlot::json);
    if (!json_module) {
        return {};
    }
    Ref loads = function->attribute(json_module.get(), Const::loads, CacheSlot::json);
    if (!loads) {
        return {};
    }
    // bytes(b): an exact bytes comes back as it is, a bytearray is copied.
    Ref data;
    if (PyBytes_CheckExact(b)) {
        data = Ref::borrow(b);
    } else if (PyByteArray_CheckExact(b)) {
        data = Ref::steal(
            PyBytes_FromStringAndSize(PyByteArray_AS_STRING(b), PyByteArray_GET_SIZE(b)));
    } else {
        data = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyBytes_Type), b));
    }
    if (!data) {
        return {};
    }
    // No error handler named, as bytes.decode("utf-8") passes none: the same
    // strict decoding, and from 3.14 on the decoder's single allocation rather
    // than the general writer path a named handler takes.
    Ref text =
        PyBytes_CheckExact(data.get())
            ? Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.get()),
                                              PyBytes_GET_SIZE(data.get()), nullptr))
            : call_method(function->get(Const::decode), data.get(), function->get(Const::utf_8));
    if (!text) {
        return {};
    }
    PyObject* call[2] = {nullptr, text.get()};
    return Ref::steal(
        vectorcall(tstate, loads.get(), call + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// Makes `exception` the one being handled for the lifetime of the scope, as
/// an except clause does, so that what is raised inside gets it as context.
class HandlingScope {
public:
    explicit HandlingScope(PyObject* exception) noexcept : saved_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exception);
    }
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;
    HandlingScope(HandlingScope&&) = delete;
    HandlingScope& operator=(HandlingScope&&) = delete;
    ~HandlingScope() {
        PyErr_SetHandledException(saved_);
        Py_XDECREF(saved_);
    }

private:
    PyObject* saved_;
};

/// except Exception as e: raise ValueError(f"JSON 解码失败: {e}") from e
void raise_decode_error(const FunctionObject* function) noexcept {
    Ref caught = take_raised_exception();
    {
        HandlingScope handling(caught.get());
        Ref text = Ref::steal(PyObject_Format(caught.get(), nullptr));
        if (text) {
            Ref message =
                Ref::steal(PyUnicode_Concat(function->get(Const::decode_error_prefix), text.get()));
            if (message) {
                Ref error = Ref::steal(PyObject_CallOneArg(PyExc_ValueError, message.get()));
                if (error) {
                    // Sets the cause and suppresses the context in display.
                    PyException_SetCause(error.get(), Py_NewRef(caught.get()));
                    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
                }
            }
        }
    }
    function->fail_at(line::kRaiseDecodeError);
}

PyObject* loads_body(FunctionObject* function, PyObject* const* arguments,
                     PyThreadState* tstate) noexcept {
    PyObject* b = arguments[0];
    const int accepted = is_bytes_or_bytearray(b);
    if (accepted < 0) {
        function->fail_at(line::kCheckArgument);
        return nullptr;
    }
    if (accepted == 0) {
        PyErr_SetString(PyExc_TypeError, text::kLoadsTypeError);
        function->fail_at(line::kRaiseTypeError);
        return nullptr;
    }
    Ref parsed = decode(function, b, tstate);
    if (!parsed) {
        function->fail_at(line::kDecode);
        if (PyErr_ExceptionMatches(PyExc_Exception)) {
            raise_decode_error(function);
        }
        return nullptr;
    }
    const int is_dict = is_instance(parsed.get(), &PyDict_Type);
    if (is_dict < 0) {
        function->fail_at(line::kCheckRoot);
        return nullptr;
    }
    if (is_dict == 0) {
        PyErr_SetString(PyExc_ValueError, text::kLoadsRootError);
        function->fail_at(line::kRaiseRootError);
        return nullptr;
    }
    return parsed.release();
}

/// Dict[str, Any], looked up through the module globals `Dict` and `Any`.
Ref dict_of_str_to_any(const LoadContext& context) noexcept {
    Ref dict_name = Ref::steal(PyUnicode_InternFromString("Dict"));
    if (!dict_name) {
        return {};
    }
    Ref dict_alias = lookup_name(context.ns, dict_name.get());
    if (!dict_alias) {
        return {};
    }
    Ref any_name = Ref::steal(PyUnicode_InternFromString("Any"));
    if (!any_name) {
        return {};
    }
    Ref any = lookup_name(context.ns, any_name.get());
    if (!any) {
        return {};
    }
    Ref key_and_value =
        Ref::steal(PyTuple_Pack(2, reinterpret_cast<PyObject*>(&PyUnicode_Type), any.get()));
    if (!key_and_value) {
        return {};
    }
    return Ref::steal(PyObject_GetItem(dict_alias.get(), key_and_value.get()));
}

}  // namespace

Ref json_dumps_function_new(const LoadContext& context) noexcept {
    Ref obj_annotation = dict_of_str_to_any(context);
    if (!obj_annotation) {
        return {};
    }
    Ref annotations =
        Ref::steal(Py_BuildValue("{sOsO}", "obj", obj_annotation.get(), "return", &PyBytes_Type));
    if (!annotations) {
        return {};
    }
    return context.make_function(
        {kJsonDumpsRecord, dumps_body, text::kJsonDumpsDoc, nullptr, annotations.get()});
}

Ref json_loads_function_new(const LoadContext& context) noexcept {
    // The entry for `b` is made before the return annotation is evaluated.
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations || PyDict_SetItemString(annotations.get(), "b",
                                             reinterpret_cast<PyObject*>(&PyBytes_Type)) < 0) {
        return {};
    }
    Ref return_annotation = dict_of_str_to_any(context);
    if (!return_annotation ||
        PyDict_SetItemString(annotations.get(), "return", return_annotation.get()) < 0) {
        return {};
    }
    return context.make_function(
        {kJsonLoadsRecord, loads_body, text::kJsonLoadsDoc, nullptr, annotations.get()});
}

}  // namespace vstrings
