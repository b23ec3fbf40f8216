// The module's function type: objects that carry a function record, bind their
// arguments as a Python function does, and call a C++ implementation.
#pragma once

#include <cassert>

#include "constants.hpp"
#include "lookup_cache.hpp"
#include "namespace.hpp"
#include "records.hpp"

namespace vstrings {

struct FunctionObject;

/// Which of a function's lookup caches a lookup uses. Each body names its own
/// slots; bodies of different functions may share a number, since every
/// function object has caches of its own.
enum class CacheSlot : int {
    datetime = 0,  ///< generate: datetime, and datetime.date
    secrets = 1,   ///< generate: secrets, and secrets.choice
    json = 0,      ///< json_dumps_bytes, json_loads_bytes: json, and json.dumps or json.loads
    count = 2,
};

/// The body of a function: receives exactly one borrowed argument per
/// parameter, and the calling thread's state.
using FunctionBody = PyObject* (*)(FunctionObject* function, PyObject* const* arguments,
                                   PyThreadState* tstate) noexcept;

/// The layout of a function object; allocated zero-filled by the type's tp_alloc.
struct FunctionObject {  // NOLINT(cppcoreguidelines-pro-type-member-init)
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionRecord* record;
    FunctionBody body;
    PyObject* globals;          ///< module namespace
    PyObject* builtins;         ///< builtins dictionary, the fallback of every lookup
    PyObject* constants;        ///< the module's interned names and constants
    PyObject* parameter_names;  ///< interned, in order
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* module;
    PyObject* defaults;  ///< tuple or nullptr
    /// On a free-threaded build, the defaults the function was made with,
    /// kept for its lifetime: while `defaults` is still this tuple, a call
    /// uses it with no lock taken and no shared reference count touched.
    /// Unused (nullptr) on the GIL builds.
    PyObject* initial_defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* annotate;     ///< __annotate__ where the interpreter has it; nullptr for None
    PyObject* type_params;  ///< __type_params__ where the interpreter has it; nullptr for ()
    PyObject* code;
    PyObject* inner_code;  ///< code of a nested code unit (the generator expression), or nullptr
    PyObject* dict;
    PyObject* weakreflist;
    /// Module-level names the body looks up, and attributes of those modules.
    NameCache name_caches[static_cast<int>(CacheSlot::count)];
    AttributeCache attribute_caches[static_cast<int>(CacheSlot::count)];

    [[nodiscard]] Namespace ns() const noexcept { return {globals, builtins}; }
    [[nodiscard]] PyObject* get(Const which) const noexcept { return constant(constants, which); }

    /// The module-level name `which`, through the cache at `slot`.
    Ref lookup(Const which, CacheSlot slot) noexcept {
        const int index = static_cast<int>(slot);
        assert(index >= 0 && index < static_cast<int>(CacheSlot::count));
        return lookup_name(ns(), get(which), name_caches[index], as_object());
    }
    /// getattr(owner, which), through the cache at `slot`.
    Ref attribute(PyObject* owner, Const which, CacheSlot slot) noexcept {
        const int index = static_cast<int>(slot);
        assert(index >= 0 && index < static_cast<int>(CacheSlot::count));
        return get_attribute(owner, get(which), attribute_caches[index], as_object());
    }
    [[nodiscard]] PyObject* as_object() noexcept { return reinterpret_cast<PyObject*>(this); }
    /// Adds this function's traceback entry at `line` to the exception being raised.
    void fail_at(int line) const noexcept;
};

/// The function as the object a critical section locks (the lock is not
/// part of the function's value).
inline PyObject* as_object(const FunctionObject* function) noexcept {
    return reinterpret_cast<PyObject*>(
        const_cast<FunctionObject*>(function));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

/// A field of `function` that its setters replace (__qualname__,
/// __defaults__ and the like), with a reference of its own, or empty when
/// unset. Read under the object's lock on a free-threaded build, so that no
/// other thread replaces and frees it in between; no error is ever set.
inline Ref read_field(const FunctionObject* function, PyObject* FunctionObject::*field) noexcept {
    Ref value;
    VSTRINGS_BEGIN_CRITICAL_SECTION(as_object(function));
    value = Ref::borrow(function->*field);
    VSTRINGS_END_CRITICAL_SECTION();
    return value;
}

/// Whether `function` still has the defaults it was made with; only a
/// free-threaded build keeps them apart (the pointers are only compared).
inline bool defaults_as_made(const FunctionObject* function) noexcept {
#ifdef Py_GIL_DISABLED
    return __atomic_load_n(&function->defaults, __ATOMIC_ACQUIRE) == function->initial_defaults;
#else
    (void)function;
    return false;
#endif
}

/// __defaults__ as the call binds them, alive for the call: the body may run
/// code (or another thread) that replaces them. On a free-threaded build,
/// defaults still as the function was made use the tuple it keeps for good:
/// the pointer is only compared, so no lock is taken and no reference count
/// that all threads share is changed; replaced defaults are read and held
/// under the function's lock.
class HeldDefaults {
public:
    explicit HeldDefaults(const FunctionObject* function) noexcept
        : as_made_(defaults_as_made(function)),
          held_(as_made_ ? Ref() : read_field(function, &FunctionObject::defaults)),
          tuple_(as_made_ ? function->initial_defaults : held_.get()) {}
    [[nodiscard]] PyObject* get() const noexcept { return tuple_; }
    explicit operator bool() const noexcept { return tuple_ != nullptr; }

private:
    bool as_made_;
    Ref held_;
    PyObject* tuple_;
};

/// The vectorcall of every function object of the module: what tells them
/// apart from other callables, and their call with arguments as given.
extern const vectorcallfunc function_vectorcall_entry;

/// Creates the function type for one module object.
Ref function_type_new(PyObject* module) noexcept;

/// What a new function object is made from.
struct FunctionParts {
    const FunctionRecord& record;
    FunctionBody body = nullptr;
    const char* doc = nullptr;
    PyObject* defaults = nullptr;     ///< tuple, or nullptr for none
    PyObject* annotations = nullptr;  ///< dict
    const FunctionRecord* inner_record = nullptr;
};

/// A new function object of `type`, resolving its names in `ns`.
Ref function_new(PyTypeObject* type, const Namespace& ns, PyObject* constants, PyObject* filename,
                 const FunctionParts& parts) noexcept;

/// Binding failures, reported with the interpreter's texts (cold paths).
namespace binding_error {
void keywords_must_be_strings() noexcept;
void unexpected_keyword(const FunctionObject* function, PyObject* keyword) noexcept;
void multiple_values(const FunctionObject* function, PyObject* keyword) noexcept;
void too_many_positional(const FunctionObject* function, Py_ssize_t given) noexcept;
void missing_positional(const FunctionObject* function, PyObject* const* bound,
                        Py_ssize_t required) noexcept;
}  // namespace binding_error

}  // namespace vstrings
