#include "generator_methods.hpp"

#include <iterator>
#include <utility>

#include "attribute_and_call.hpp"
#include "draw_buffer.hpp"
#include "duties.hpp"
#include "string_join.hpp"
#include "traceback.hpp"

namespace vstrings {
namespace {

/// datetime.date.today(), through the module global `datetime`.
Ref todays_date(FunctionObject* function) noexcept {
    Ref datetime_module = function->lookup(Const::datetime, CacheSlot::datetime);
    if (!datetime_module) {
        return {};
    }
    Ref date_class = function->attribute(datetime_module.get(), Const::date, CacheSlot::datetime);
    if (!date_class) {
        return {};
    }
    return call_method(function->get(Const::today), date_class.get());
}

/// One draw: secrets.choice(self.charset), every name resolved anew.
PyObject* draw_one(FunctionObject* function, PyObject* self, PyThreadState* tstate) noexcept {
    Ref secrets_module = function->lookup(Const::secrets, CacheSlot::secrets);
    if (!secrets_module) {
        return nullptr;
    }
    Ref choice = function->attribute(secrets_module.get(), Const::choice, CacheSlot::secrets);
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

/// "".join(secrets.choice(self.charset) for _ in range(self.random_length))
Ref random_part(FunctionObject* function, PyObject* self, PyThreadState* tstate) noexcept {
    Py_ssize_t count = 0;
    if (!draw_count(function, self, &count)) {
        function->fail_at(line::kRandomPart);
        return {};
    }
    DrawBuffer draws;
    const DutyFlag duties(tstate);
    // The generator expression resumes once per draw and once more to find
    // the range exhausted; the interpreter's duties run at each resumption.
    for (Py_ssize_t i = 0;; ++i) {
        const bool last = i == count;
        PyObject* drawn = nullptr;
        if (run_periodic_duties(duties, i, function->as_object(), function->globals) == 0) {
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
    Ref joined = join_draws(function->get(Const::empty), draws.data(), draws.size());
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

}  // namespace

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
    // The parameters after self, in order.
    static_assert(std::size(kStores) == static_cast<std::size_t>(kInitRecord.parameter_count - 1));
    PyObject* const* values = arguments + 1;
    for (std::size_t i = 0; i < std::size(kStores); ++i) {
        if (store(self, function->get(kStores[i].attribute), values[i]) < 0) {
            function->fail_at(kStores[i].line);
            return nullptr;
        }
    }
    Py_RETURN_NONE;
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

}  // namespace vstrings
