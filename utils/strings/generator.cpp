// UniCodeGenerator: date prefix, separator and a random part drawn character by
// character with the module global `secrets`.
#include <algorithm>
#include <cstring>
#include <utility>

#include "class_call.hpp"
#include "load_context.hpp"
#include "slot_calls.hpp"
#include "texts.hpp"
#include "traceback.hpp"

namespace vstrings {
namespace {

/// Owned references to the drawn characters, on the stack for short codes.
class DrawBuffer {
public:
    DrawBuffer() noexcept = default;
    DrawBuffer(const DrawBuffer&) = delete;
    DrawBuffer& operator=(const DrawBuffer&) = delete;
    DrawBuffer(DrawBuffer&&) = delete;
    DrawBuffer& operator=(DrawBuffer&&) = delete;
    ~DrawBuffer() {
        for (Py_ssize_t i = 0; i < size_; ++i) {
            Py_DECREF(items_[i]);
        }
        if (items_ != inline_items_) {
            PyMem_Free(items_);
        }
    }

    /// Takes over `item`; false with MemoryError set when there is no room.
    bool push(PyObject* item) noexcept {
        if (size_ == capacity_ && !grow()) {
            Py_DECREF(item);
            return false;
        }
        items_[size_++] = item;
        return true;
    }
    [[nodiscard]] PyObject* const* data() const noexcept { return items_; }
    [[nodiscard]] Py_ssize_t size() const noexcept { return size_; }

private:
    bool grow() noexcept {
        if (capacity_ > PY_SSIZE_T_MAX / 2 / static_cast<Py_ssize_t>(sizeof(PyObject*))) {
            PyErr_NoMemory();
            return false;
        }
        const Py_ssize_t capacity = capacity_ * 2;
        auto* items = static_cast<PyObject**>(
            PyMem_Malloc(static_cast<std::size_t>(capacity) * sizeof(PyObject*)));
        if (items == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        std::memcpy(items, items_, static_cast<std::size_t>(size_) * sizeof(PyObject*));
        if (items_ != inline_items_) {
            PyMem_Free(items_);
        }
        items_ = items;
        capacity_ = capacity;
        return true;
    }

    static constexpr Py_ssize_t kInlineCapacity = 32;
    PyObject* inline_items_[kInlineCapacity] = {};
    PyObject** items_ = inline_items_;
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_ = kInlineCapacity;
};

/// self.<name> = value for each parameter, in order.
PyObject* init_body(FunctionObject* function, PyObject* const* arguments,
                    PyThreadState* /*tstate*/) noexcept {
    struct Store {
        Const attribute;
        int line;
    };
    static constexpr Store kStores[] = {
        {Const::prefix_date, line::kStorePrefixDate},
        {Const::random_length, line::kStoreRandomLength},
        {Const::charset, line::kStoreCharset},
        {Const::separator, line::kStoreSeparator},
    };
    PyObject* self = arguments[0];
    // An instance without its own __setattr__ takes the generic store directly;
    // any other goes through its type's slot.
    const setattrofunc store = Py_TYPE(self)->tp_setattro == PyObject_GenericSetAttr
                                   ? PyObject_GenericSetAttr
                                   : PyObject_SetAttr;
    for (int i = 0; i < 4; ++i) {
        if (store(self, function->get(kStores[i].attribute), arguments[i + 1]) < 0) {
            function->fail_at(kStores[i].line);
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

/// Cache slots of generate's lookups.
constexpr int kDatetimeSlot = 0;
constexpr int kSecretsSlot = 1;

/// datetime.date.today(), through the module global `datetime`.
Ref todays_date(FunctionObject* function) noexcept {
    Ref datetime_module = lookup_name(function->ns(), function->get(Const::datetime),
                                      function->name_caches[kDatetimeSlot], function);
    if (!datetime_module) {
        return {};
    }
    Ref date_class = get_attribute(datetime_module.get(), function->get(Const::date),
                                   function->attribute_caches[kDatetimeSlot], function);
    if (!date_class) {
        return {};
    }
    return call_method(function->get(Const::today), date_class.get());
}

/// Where the interpreter's pending-work flag cannot be read: draws between two
/// runs of the interpreter's duties, with signal handlers run before every
/// draw. Measured with callgrind: a run costs about 660 instructions, about
/// one draw with a C-level choice, so one every 64 draws adds under 2% to such
/// a loop, and codes of up to 64 characters pay nothing.
constexpr Py_ssize_t kDrawsPerDutyRun = 64;

/// Runs what the interpreter runs when a loop resumes with work pending:
/// pending calls, a hand-over of the lock to a thread that asked for it, an
/// asynchronous exception set for this thread, signal handlers. No public
/// call tests for that work, so the interpreter is let do it: it checks for
/// pending work on entry to any code object, here its own empty one, whose
/// body then raises an AssertionError that is dropped.
int run_interpreter_duties(const FunctionObject* function) noexcept {
    PyObject* code = function->get(Const::periodic_code);
    Ref result = Ref::steal(PyEval_EvalCode(code, function->globals, function->globals));
    Ref error = take_raised_exception();
    if (!error || raised_by_duty_code(error.get(), code)) {
        return 0;
    }
    // The exception belongs to the draw loop, not to the helper frame: drop
    // that frame's traceback entry.
    Ref traceback = Ref::steal(PyException_GetTraceback(error.get()));
    if (traceback && PyTraceBack_Check(traceback.get())) {
        auto* entry = reinterpret_cast<PyTracebackObject*>(traceback.get());
        Ref entry_code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(entry->tb_frame)));
        if (entry_code.get() == code) {
            auto* rest = reinterpret_cast<PyObject*>(entry->tb_next);
            PyException_SetTraceback(error.get(), rest != nullptr ? rest : Py_None);
        }
    }
    raise_again(std::move(error));
    return -1;
}

/// The interpreter's periodic duties before draw `index`, as an interpreted
/// loop runs them each time it resumes: when the interpreter's flag says
/// work is pending, or, where the flag cannot be read, on a fixed schedule.
int run_periodic_duties(const FunctionObject* function, const compat::DutyFlag& duties,
                        Py_ssize_t index) noexcept {
    if (duties.readable()) {
        return duties.pending() ? run_interpreter_duties(function) : 0;
    }
    if (PyErr_CheckSignals() < 0) {
        return -1;
    }
    if (index % kDrawsPerDutyRun == kDrawsPerDutyRun - 1) {
        return run_interpreter_duties(function);
    }
    return 0;
}

/// One draw: secrets.choice(self.charset), every name resolved anew.
PyObject* draw_one(FunctionObject* function, PyObject* self, PyThreadState* tstate) noexcept {
    Ref secrets_module = lookup_name(function->ns(), function->get(Const::secrets),
                                     function->name_caches[kSecretsSlot], function);
    if (!secrets_module) {
        return nullptr;
    }
    Ref choice = get_attribute(secrets_module.get(), function->get(Const::choice),
                               function->attribute_caches[kSecretsSlot], function);
    if (!choice) {
        return nullptr;
    }
    Ref charset = get_attr(self, function->get(Const::charset));
    if (!charset) {
        return nullptr;
    }
    PyObject* call[2] = {nullptr, charset.get()};
    return vectorcall(tstate, choice.get(), call + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

/// len(range(self.random_length)), as far as a draw loop can go: a length
/// beyond a machine word is clamped, since memory runs out long before.
bool draw_count(FunctionObject* function, PyObject* self, Py_ssize_t* count) noexcept {
    Ref length = get_attr(self, function->get(Const::random_length));
    if (!length) {
        return false;
    }
    Ref index = Ref::steal(PyNumber_Index(length.get()));
    if (!index) {
        return false;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    if (overflow != 0) {
        *count = overflow > 0 ? PY_SSIZE_T_MAX : 0;
    } else if (value > PY_SSIZE_T_MAX) {
        *count = PY_SSIZE_T_MAX;
    } else {
        *count = value > 0 ? static_cast<Py_ssize_t>(value) : 0;
    }
    return true;
}

/// A draw failed inside the generator expression: its entry goes on the
/// exception, and a StopIteration becomes the RuntimeError a generator turns
/// it into, with the StopIteration as cause and context.
void fail_in_draw(const FunctionObject* function) noexcept {
    add_traceback_entry(function->inner_code, function->globals, line::kRandomPart);
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
        return;
    }
    Ref stop = take_raised_exception();
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    Ref error = take_raised_exception();
    if (error) {
        PyException_SetCause(error.get(), Py_NewRef(stop.get()));
        PyException_SetContext(error.get(), stop.release());
    }
    raise_again(std::move(error));
}

/// separator.join(items), through a tuple: str.join's checks and messages
/// for items of any type.
Ref join_objects(PyObject* separator, PyObject* const* items, Py_ssize_t size) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(size));
    if (!tuple) {
        return {};
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(items[i]));
    }
    return Ref::steal(PyUnicode_Join(separator, tuple.get()));
}

/// The strs `pieces` one after the other, as an f-string builds its result.
Ref concatenate(PyObject* const* pieces, Py_ssize_t size) noexcept {
    Py_ssize_t length = 0;
    Py_UCS4 maxchar = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
        const Py_ssize_t piece = PyUnicode_GET_LENGTH(pieces[i]);
        if (piece > PY_SSIZE_T_MAX - length) {
            PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
            return {};
        }
        length += piece;
        maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(pieces[i]));
    }
    Ref joined = Ref::steal(PyUnicode_New(length, maxchar));
    if (!joined) {
        return {};
    }
    Py_ssize_t at = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
        const Py_ssize_t piece = PyUnicode_GET_LENGTH(pieces[i]);
        if (piece > 0 && PyUnicode_CopyCharacters(joined.get(), at, pieces[i], 0, piece) < 0) {
            return {};
        }
        at += piece;
    }
    return joined;
}

/// "".join(draws). Draws that are each one character of an exact str (any
/// draw from a str character set) are written straight into the new string,
/// with no copy call per character; anything else goes to str.join, which
/// also keeps its identity result for a single exact str.
Ref join_draws(const FunctionObject* function, const DrawBuffer& draws) noexcept {
    PyObject* const* items = draws.data();
    const Py_ssize_t size = draws.size();
    Py_UCS4 maxchar = 0;
    bool single_characters = size > 1;
    for (Py_ssize_t i = 0; single_characters && i < size; ++i) {
        PyObject* item = items[i];
        single_characters = PyUnicode_CheckExact(item) && compat::str_ready(item) &&
                            PyUnicode_GET_LENGTH(item) == 1;
        if (single_characters) {
            maxchar = std::max(maxchar, PyUnicode_READ_CHAR(item, 0));
        }
    }
    if (!single_characters) {
        return join_objects(function->get(Const::empty), items, size);
    }
    Ref joined = Ref::steal(PyUnicode_New(size, maxchar));
    if (!joined) {
        return {};
    }
    const int kind = PyUnicode_KIND(joined.get());
    void* data = PyUnicode_DATA(joined.get());
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyUnicode_WRITE(kind, data, i, PyUnicode_READ_CHAR(items[i], 0));
    }
    return joined;
}

/// "".join(secrets.choice(self.charset) for _ in range(self.random_length))
Ref random_part(FunctionObject* function, PyObject* self, PyThreadState* tstate) noexcept {
    Py_ssize_t count = 0;
    if (!draw_count(function, self, &count)) {
        function->fail_at(line::kRandomPart);
        return {};
    }
    DrawBuffer draws;
    const compat::DutyFlag duties(tstate);
    // The generator expression resumes once per draw and once more to find
    // the range exhausted; the interpreter's duties run at each resumption.
    for (Py_ssize_t i = 0;; ++i) {
        const bool last = i == count;
        PyObject* drawn = nullptr;
        if (run_periodic_duties(function, duties, i) == 0) {
            if (last) {
                break;
            }
            drawn = draw_one(function, self, tstate);
        }
        if (drawn == nullptr) {
            fail_in_draw(function);
            function->fail_at(line::kRandomPart);
            return {};
        }
        if (!draws.push(drawn)) {
            function->fail_at(line::kRandomPart);
            return {};
        }
    }
    Ref joined = join_draws(function, draws);
    if (!joined) {
        function->fail_at(line::kRandomPart);
    }
    return joined;
}

/// Truth of the prefix; None (no prefix) is false.
int prefix_is_true(PyObject* prefix) noexcept {
    return prefix != nullptr ? PyObject_IsTrue(prefix) : 0;
}

/// f"{prefix if prefix else ''}{self.separator if prefix else ''}{random_part}"
Ref compose(const FunctionObject* function, PyObject* self, PyObject* prefix,
            PyObject* random) noexcept {
    PyObject* empty = function->get(Const::empty);
    int truth = prefix_is_true(prefix);
    if (truth < 0) {
        return {};
    }
    Ref first = truth ? format_value(prefix) : Ref::borrow(empty);
    if (!first) {
        return {};
    }
    truth = prefix_is_true(prefix);
    if (truth < 0) {
        return {};
    }
    Ref second;
    if (truth) {
        Ref separator = get_attr(self, function->get(Const::separator));
        if (!separator) {
            return {};
        }
        second = format_value(separator.get());
    } else {
        second = Ref::borrow(empty);
    }
    if (!second) {
        return {};
    }
    PyObject* const pieces[3] = {first.get(), second.get(), random};
    return concatenate(pieces, 3);
}

PyObject* generate_body(FunctionObject* function, PyObject* const* arguments,
                        PyThreadState* tstate) noexcept {
    PyObject* self = arguments[0];
    PyObject* date = arguments[1];
    int use_prefix = 0;
    {
        Ref flag = get_attr(self, function->get(Const::prefix_date));
        if (!flag || (use_prefix = PyObject_IsTrue(flag.get())) < 0) {
            function->fail_at(line::kTestPrefixDate);
            return nullptr;
        }
    }
    Ref today;
    Ref prefix;  // empty while the prefix is None
    if (use_prefix) {
        if (date == Py_None) {
            today = todays_date(function);
            if (!today) {
                function->fail_at(line::kToday);
                return nullptr;
            }
            date = today.get();
        }
        prefix =
            call_method(function->get(Const::strftime), date, function->get(Const::date_format));
        if (!prefix) {
            function->fail_at(line::kStrftime);
            return nullptr;
        }
    }
    Ref random = random_part(function, self, tstate);
    if (!random) {
        return nullptr;
    }
    Ref code = compose(function, self, prefix.get(), random.get());
    if (!code) {
        function->fail_at(line::kCompose);
    }
    return code.release();
}

/// A class-body statement failed: add the class body's entry at `line`.
Ref fail_in_class_body(const LoadContext& context, int line) noexcept {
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
    Ref second = lookup_name(context.ns, name.get());
    if (!second) {
        return {};
    }
    Ref digits = Ref::steal(PyObject_GetAttrString(second.get(), "digits"));
    if (!digits) {
        return {};
    }
    return Ref::steal(PyNumber_Add(uppercase.get(), digits.get()));
}

Ref init_function_new(const LoadContext& context) noexcept {
    Ref charset = default_charset(context);
    if (!charset) {
        return fail_in_class_body(context, line::kCharsetDefault);
    }
    Ref defaults = Ref::steal(Py_BuildValue("(OiOs)", Py_True, 6, charset.get(), "-"));
    if (!defaults) {
        return fail_in_class_body(context, line::kInitDef);
    }
    Ref annotations = Ref::steal(Py_BuildValue("{sOsOsOsO}", "prefix_date", &PyBool_Type,
                                               "random_length", &PyLong_Type, "charset",
                                               &PyUnicode_Type, "separator", &PyUnicode_Type));
    if (!annotations) {
        return fail_in_class_body(context, line::kInitDef);
    }
    Ref function = context.make_function(
        {kInitRecord, init_body, text::kInitDoc, defaults.get(), annotations.get()});
    if (!function) {
        return fail_in_class_body(context, line::kInitDef);
    }
    return function;
}

Ref generate_function_new(const LoadContext& context) noexcept {
    Ref defaults = Ref::steal(PyTuple_Pack(1, Py_None));
    if (!defaults) {
        return fail_in_class_body(context, line::kGenerateDef);
    }
    Ref datetime_module = lookup_name(context.ns, constant(context.constants, Const::datetime));
    if (!datetime_module) {
        return fail_in_class_body(context, line::kGenerateDef);
    }
    Ref date_class = Ref::steal(
        PyObject_GetAttr(datetime_module.get(), constant(context.constants, Const::date)));
    if (!date_class) {
        return fail_in_class_body(context, line::kGenerateDef);
    }
    Ref annotations =
        Ref::steal(Py_BuildValue("{sOsO}", "date", date_class.get(), "return", &PyUnicode_Type));
    if (!annotations) {
        return fail_in_class_body(context, line::kGenerateDef);
    }
    Ref function = context.make_function({kGenerateRecord, generate_body, text::kGenerateDoc,
                                          defaults.get(), annotations.get(), &kGenexprRecord});
    if (!function) {
        return fail_in_class_body(context, line::kGenerateDef);
    }
    return function;
}

/// Fills the class namespace in the order the class body does.
Ref class_namespace_new(const LoadContext& context) noexcept {
    Ref ns = Ref::steal(PyDict_New());
    if (!ns) {
        return {};
    }
    Ref module_name = lookup_name(context.ns, constant(context.constants, Const::dunder_name));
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
    if (cls) {
        class_call_install(context.module, cls.get());
    }
    return cls;
}

}  // namespace vstrings
