// The demonstration run when the module executes as the main module: the
// sibling functions md5 and b64encode over four sample values. Everything it
// binds is a module global, as for statements at module level.
#include <initializer_list>

#include "demo.hpp"

namespace vstrings {
namespace {

/// Module-level statements: names resolve in the module namespace, then the
/// builtins; assignments bind module globals.
class ModuleScope {
public:
    // Keeps a reference to the context, not a copy, so the context must outlive the scope.
    explicit ModuleScope(const LoadContext& context) noexcept : context_(context) {}

    Ref load(const char* name) const noexcept {
        Ref key = Ref::steal(PyUnicode_InternFromString(name));
        if (!key) {
            return {};
        }
        return lookup_name(context_.ns, key.get());
    }

    bool store(const char* name, PyObject* value) const noexcept {
        return PyDict_SetItemString(context_.ns.globals, name, value) == 0;
    }

    /// print(text), with print taken from the builtins themselves.
    bool print(PyObject* text) const noexcept {
        Ref key = Ref::steal(PyUnicode_InternFromString("print"));
        if (!key) {
            return false;
        }
        PyObject* found = nullptr;
        // The return value can be ignored: a missing key and a failed lookup both leave found
        // null, and PyErr_Occurred below tells them apart, so NameError is raised just for the
        // missing key.
        PyDict_GetItemRef(context_.ns.builtins, key.get(), &found);
        const Ref print_function = Ref::steal(found);
        if (!print_function) {
            if (!PyErr_Occurred()) {
                raise_name_error(key.get());
            }
            return false;
        }
        const Ref result = Ref::steal(PyObject_CallOneArg(print_function.get(), text));
        return static_cast<bool>(result);
    }

    // The text is decoded as UTF-8, which the headings with Chinese characters depend on.
    bool print(const char* text) const noexcept {
        Ref line = Ref::steal(PyUnicode_FromString(text));
        return line && print(line.get());
    }

private:
    const LoadContext& context_;
};

/// first, second = value, with the interpreter's unpacking messages.
bool unpack_pair(PyObject* value, Ref& first, Ref& second) noexcept {
    // Exact types alone take the shortcuts: a tuple or list subclass may define its own __iter__,
    // so it must go through the iterator below.
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(value, 0));
        second = Ref::borrow(PyTuple_GET_ITEM(value, 1));
        return true;
    }
    if (PyList_CheckExact(value)) {
        // Size and items read at once: another thread may resize the list.
        bool pair = false;
        VSTRINGS_BEGIN_CRITICAL_SECTION(value);
        pair = PyList_GET_SIZE(value) == 2;
        if (pair) {
            first = Ref::borrow(PyList_GET_ITEM(value, 0));
            second = Ref::borrow(PyList_GET_ITEM(value, 1));
        }
        VSTRINGS_END_CRITICAL_SECTION();
        // Tested after the section has closed, since a return inside it would skip the END macro.
        // A list of another length falls through to the iterator, which leads to the matching
        // error.
        if (pair) {
            return true;
        }
    }
    Ref iterator = Ref::steal(PyObject_GetIter(value));
    if (!iterator) {
        // Rewords the TypeError just for types with no iteration support at all; an error raised
        // by a type's own __iter__ passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value)->tp_iter == nullptr &&
            !PySequence_Check(value)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value)->tp_name);
        }
        return false;
    }
    Ref* targets[2] = {&first, &second};
    // When the iterator runs dry, i equals the number of items received: a value yielding one item
    // fails at i = 1 and reports "expected 2, got 1". An exception raised by the iterator itself
    // is kept. On failure, first may already be set.
    for (int i = 0; i < 2; ++i) {
        *targets[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!*targets[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                             i);
            }
            return false;
        }
    }
    // A third item is requested to prove that there are exactly two. Null without an exception
    // means the iterator is exhausted, which is success here; null with one is a failure.
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (!extra) {
        return PyErr_Occurred() == nullptr;
    }
    // The total is reported just for exact built-in containers, whose size is known without
    // running the iterator further: a list of three items gives "got 3".
    if (compat::kUnpackReportsCount &&
        (PyTuple_CheckExact(value) || PyList_CheckExact(value) || PyDict_CheckExact(value))) {
        // A dict is not a variable-size object, so Py_SIZE would not give its length.
        const Py_ssize_t size = PyDict_CheckExact(value) ? PyDict_GET_SIZE(value) : Py_SIZE(value);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", size);
        return false;
    }
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return false;
}

/// One piece of an f-string: literal text, or a value inserted with format(value, "").
struct Piece {
    // Implicit, so that a list of pieces reads like the f-string it builds.
    Piece(const char* literal) noexcept : literal(literal) {}
    Piece(PyObject* value) noexcept : value(value) {}
    // Null here makes join_pieces use value instead. Neither pointer is owned, so the caller's
    // references must stay alive until the join is done.
    const char* literal = nullptr;
    PyObject* value = nullptr;
};

/// The pieces joined with "", as an f-string builds its text.
Ref join_pieces(std::initializer_list<Piece> pieces) noexcept {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) {
        return {};
    }
    for (const Piece& piece : pieces) {
        // Each piece becomes text before the join because PyUnicode_Join accepts str items alone.
        // Pieces are converted from left to right, so the first one that fails decides the
        // exception.
        Ref text = piece.literal != nullptr ? Ref::steal(PyUnicode_FromString(piece.literal))
                                            : format_value(piece.value);
        if (!text || PyList_Append(list.get(), text.get()) < 0) {
            return {};
        }
    }
    Ref empty = Ref::steal(PyUnicode_FromString(""));
    if (!empty) {
        return {};
    }
    return Ref::steal(PyUnicode_Join(empty.get(), list.get()));
}

/// print(f"{label}{val!r}) -> {<result>} (success={<success>})")
bool print_digest_line(const ModuleScope& scope, const char* label, const char* result_name,
                       const char* success_name) noexcept {
    Ref val = scope.load("val");
    if (!val) {
        return false;
    }
    // The repr is taken before the result names are looked up, the order in which the f-string
    // evaluates its parts; if both would fail, the repr's exception is the one seen.
    Ref shown = Ref::steal(PyObject_Repr(val.get()));
    if (!shown) {
        return false;
    }
    Ref result = scope.load(result_name);
    if (!result) {
        return false;
    }
    Ref success = scope.load(success_name);
    if (!success) {
        return false;
    }
    // With label "MD5(" and val "hello world" the line starts with MD5('hello world') -> and then
    // shows the two loaded globals.
    Ref line =
        join_pieces({label, shown.get(), ") -> ", result.get(), " (success=", success.get(), ")"});
    return line && scope.print(line.get());
}

/// success, result = md5(val) / success16, result16 = md5(val, length=16)
bool digest(const ModuleScope& scope, bool short_form) noexcept {
    // The function is looked up before its argument, as in a Python call, and on each pass, so a
    // rebinding of the global takes effect at the next value.
    Ref md5 = scope.load("md5");
    if (!md5) {
        return false;
    }
    Ref val = scope.load("val");
    if (!val) {
        return false;
    }
    Ref pair;
    if (short_form) {
        Ref length = Ref::steal(PyLong_FromLong(16));
        if (!length) {
            return false;
        }
        // The parentheses in the format matter: they make a one-element tuple, which vectorcall
        // needs for keyword names, where "s" alone would give a plain string.
        Ref kwnames = Ref::steal(Py_BuildValue("(s)", "length"));
        if (!kwnames) {
            return false;
        }
        PyObject* call[2] = {val.get(), length.get()};
        // The count of 1 covers positional arguments alone: call[0] is val, and call[1] is matched
        // with the single name in kwnames.
        pair = Ref::steal(PyObject_Vectorcall(md5.get(), call, 1, kwnames.get()));
    } else {
        pair = Ref::steal(PyObject_CallOneArg(md5.get(), val.get()));
    }
    if (!pair) {
        return false;
    }
    Ref success;
    Ref result;
    if (!unpack_pair(pair.get(), success, result)) {
        return false;
    }
    // Targets are bound from left to right, and a failed first store skips the second. The short
    // form has its own names, so both digests of a value stay bound side by side.
    return scope.store(short_form ? "success16" : "success", success.get()) &&
           scope.store(short_form ? "result16" : "result", result.get());
}

/// result = b64encode(str(val).encode())
bool encode_base64(const ModuleScope& scope) noexcept {
    Ref b64encode = scope.load("b64encode");
    if (!b64encode) {
        return false;
    }
    Ref val = scope.load("val");
    if (!val) {
        return false;
    }
    // str() lets non-string samples be encoded too: 12345 becomes "12345" and None becomes "None".
    Ref as_text = Ref::steal(PyObject_Str(val.get()));
    if (!as_text) {
        return false;
    }
    Ref encode = Ref::steal(PyUnicode_InternFromString("encode"));
    if (!encode) {
        return false;
    }
    Ref data = call_method(encode.get(), as_text.get());
    if (!data) {
        return false;
    }
    Ref result = Ref::steal(PyObject_CallOneArg(b64encode.get(), data.get()));
    // Rebinds the global that the plain md5 call also sets, so after the second loop it holds what
    // b64encode returned for the last value.
    return result && scope.store("result", result.get());
}

/// print(f"Base64({val!r}) -> {result}")
bool print_base64_line(const ModuleScope& scope) noexcept {
    Ref val = scope.load("val");
    if (!val) {
        return false;
    }
    Ref shown = Ref::steal(PyObject_Repr(val.get()));
    if (!shown) {
        return false;
    }
    Ref result = scope.load("result");
    if (!result) {
        return false;
    }
    Ref line = join_pieces({"Base64(", shown.get(), ") -> ", result.get()});
    return line && scope.print(line.get());
}

/// for val in test_values: <body>; returns 0, or the failing line.
template <typename Body>
int for_each_value(const ModuleScope& scope, int loop_line, Body body) noexcept {
    // Zero means success, so the line numbers passed in or returned by the body must be nonzero.
    Ref values = scope.load("test_values");
    if (!values) {
        return loop_line;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(values.get()));
    if (!iterator) {
        return loop_line;
    }
    while (true) {
        // Null means either the end of the values or an exception from the iterator; just the
        // latter is reported, against the loop's own line.
        Ref val = Ref::steal(PyIter_Next(iterator.get()));
        if (!val) {
            return PyErr_Occurred() ? loop_line : 0;
        }
        // The body takes no argument: its helpers read val back from the globals, so it must be
        // stored first. As after a Python for loop, val stays bound to the last item.
        if (!scope.store("val", val.get())) {
            return loop_line;
        }
        if (const int failed_line = body(); failed_line != 0) {
            return failed_line;
        }
    }
}

}  // namespace

// Runs the statements in source order and stops at the first failure, returning that statement's
// line while the Python exception stays set for the caller.
int run_demonstration(const LoadContext& context) noexcept {
    const ModuleScope scope(context);
    if (!scope.print("=== 测试 get_md5 ===")) {
        return line::kDemoFirstHeading;
    }
    {
        // The format builds a list of two str, one int and None; O adds its own reference to None.
        // The enclosing block drops the local reference once the global holds the list.
        Ref test_values = Ref::steal(Py_BuildValue("[ssiO]", "hello world", "", 12345, Py_None));
        if (!test_values || !scope.store("test_values", test_values.get())) {
            return line::kDemoTestValues;
        }
    }
    int failed_line = for_each_value(scope, line::kDemoFirstLoop, [&scope]() noexcept {
        if (!digest(scope, false)) {
            return line::kDemoMd5;
        }
        if (!print_digest_line(scope, "MD5(", "result", "success")) {
            return line::kDemoMd5Print;
        }
        if (!digest(scope, true)) {
            return line::kDemoMd516;
        }
        if (!print_digest_line(scope, "MD5-16(", "result16", "success16")) {
            return line::kDemoMd516Print;
        }
        return 0;
    });
    // A failure in the first loop must return before the second heading, since printing with an
    // exception set would break the Python API's rules.
    if (failed_line != 0) {
        return failed_line;
    }
    if (!scope.print("\n=== 测试 get_base64 ===")) {
        return line::kDemoSecondHeading;
    }
    // The last loop's result is the function's result: 0 once all values are done.
    return for_each_value(scope, line::kDemoSecondLoop, [&scope]() noexcept {
        if (!encode_base64(scope)) {
            return line::kDemoBase64;
        }
        if (!print_base64_line(scope)) {
            return line::kDemoBase64Print;
        }
        return 0;
    });
}

}  // namespace vstrings
