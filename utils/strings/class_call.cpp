#include "class_call.hpp"

#include <array>
#include <cassert>
#include <cstring>
#include <utility>

#include "function.hpp"

namespace vstrings {
namespace {

/// Entries the class's namespace may hold before its __init__ (the class
/// body's entries come first, in the order it fills them).
constexpr Py_ssize_t kMaxInitPosition = 8;

bool is_init_name(PyObject* key) noexcept {
    static constexpr char kName[] = "__init__";
    constexpr Py_ssize_t kLength = sizeof(kName) - 1;
    return PyUnicode_CheckExact(key) && compat::str_ready(key) &&
           PyUnicode_GET_LENGTH(key) == kLength && PyUnicode_KIND(key) == PyUnicode_1BYTE_KIND &&
           std::memcmp(PyUnicode_DATA(key), kName, kLength) == 0;
}

/// The module's __init__ function object, or nullptr for anything else. The
/// size check keeps the read of the vectorcall slot inside any object.
const FunctionObject* as_module_init(PyObject* value) noexcept {
    if (Py_TYPE(value)->tp_basicsize != static_cast<Py_ssize_t>(sizeof(FunctionObject))) {
        return nullptr;
    }
    const auto* function = reinterpret_cast<const FunctionObject*>(value);
    return function->vectorcall == function_vectorcall_entry && function->record == &kInitRecord
               ? function
               : nullptr;
}

/// The class's own __init__, read at `position` of its namespace, while the
/// path still fits the class: object's tp_new, and the module's __init__
/// as the namespace's entry "__init__" (which, first in the MRO, is what
/// tp_init would call). nullptr otherwise.
FunctionObject* own_init(PyTypeObject* type, Py_ssize_t position) noexcept {
    if (type->tp_new != PyBaseObject_Type.tp_new) {
        return nullptr;
    }
    Py_ssize_t next = position;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // The entry must be live at that very position (not one further on).
    if (!PyDict_Next(type->tp_dict, &next, &key, &value) || next != position + 1 ||
        !is_init_name(key) || as_module_init(value) == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<FunctionObject*>(value);
}

/// init(self, *args, **kwargs) with the arguments as the caller gave them,
/// bound by the function's own rules (and messages).
PyObject* call_init(FunctionObject* init, PyObject* self, PyObject* const* args, std::size_t nargsf,
                    PyObject* kwnames) noexcept {
    auto* callable = reinterpret_cast<PyObject*>(init);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if ((nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) != 0) {
        // The caller lets the slot before the arguments be borrowed (the
        // vectorcall protocol's offset flag).
        auto** stack =
            const_cast<PyObject**>(args) - 1;  // NOLINT(cppcoreguidelines-pro-type-const-cast)
        PyObject* saved = stack[0];
        stack[0] = self;
        PyObject* result = function_vectorcall_entry(callable, stack, nargs + 1, kwnames);
        stack[0] = saved;
        return result;
    }
    const Py_ssize_t count = 1 + nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
    constexpr Py_ssize_t kInlineCount = 8;
    PyObject* inline_stack[kInlineCount];
    PyObject** stack = inline_stack;
    if (count > kInlineCount) {
        stack = static_cast<PyObject**>(
            PyMem_Malloc(static_cast<std::size_t>(count) * sizeof(PyObject*)));
        if (stack == nullptr) {
            return PyErr_NoMemory();
        }
    }
    stack[0] = self;
    std::memcpy(stack + 1, args, static_cast<std::size_t>(count - 1) * sizeof(PyObject*));
    PyObject* result = function_vectorcall_entry(callable, stack, nargs + 1, kwnames);
    if (stack != inline_stack) {
        PyMem_Free(stack);
    }
    return result;
}

/// init(self, *args) for positional arguments that leave the rest to the
/// defaults: the parameters are filled here and the body called directly,
/// as the function's own call does it; anything else goes to call_init.
PyObject* call_init_positional(FunctionObject* init, PyObject* self, PyObject* const* args,
                               std::size_t nargsf, PyThreadState* tstate) noexcept {
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf) + 1;
    const Py_ssize_t count = init->record->parameter_count;
    assert(count <= kMaxParameters);
    // Held for the call: the body (or another thread) may replace __defaults__.
    const HeldDefaults defaults(init);
    // Defaults align with the last parameters.
    const Py_ssize_t first_default = defaults ? count - PyTuple_GET_SIZE(defaults.get()) : count;
    if (given > count || given < first_default) {
        return call_init(init, self, args, nargsf, nullptr);
    }
    PyObject* bound[kMaxParameters];
    bound[0] = self;
    for (Py_ssize_t i = 1; i < count; ++i) {
        bound[i] = i < given ? args[i - 1] : PyTuple_GET_ITEM(defaults.get(), i - first_default);
    }
    // Within the class call's level of the recursion count: one check a call.
    return init->body(init, bound, tstate);
}

/// The new instance, as object's tp_new makes it given no arguments.
PyObject* new_instance(PyTypeObject* type) noexcept {
    // Straight from tp_alloc where that is all tp_new would do; an abstract
    // class goes to tp_new for its TypeError.
    if (compat::kObjectNewIsAlloc && (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) == 0) {
        return type->tp_alloc(type, 0);
    }
    Ref no_arguments = Ref::steal(PyTuple_New(0));
    if (!no_arguments) {
        return nullptr;
    }
    return type->tp_new(type, no_arguments.get(), nullptr);
}

/// What type.__call__ does for the class: the instance as object's tp_new
/// makes it (which ignores the arguments when __init__ is overridden, and
/// gives the instance the interpreter's inline attribute storage), then
/// __init__.
PyObject* create_and_init(PyTypeObject* type, FunctionObject* init, PyObject* const* args,
                          std::size_t nargsf, PyObject* kwnames, PyThreadState* tstate) noexcept {
    Ref self = Ref::steal(new_instance(type));
    if (!self) {
        return nullptr;
    }
    Ref result =
        Ref::steal(kwnames == nullptr ? call_init_positional(init, self.get(), args, nargsf, tstate)
                                      : call_init(init, self.get(), args, nargsf, kwnames));
    if (!result) {
        return nullptr;
    }
    if (result.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                     Py_TYPE(result.get())->tp_name);
        return nullptr;
    }
    return self.release();
}

/// create_and_init under one recursion check, as for any call through a
/// type's tp_call.
PyObject* construct(PyTypeObject* type, FunctionObject* init, PyObject* const* args,
                    std::size_t nargsf, PyObject* kwnames) noexcept {
    PyThreadState* tstate = compat::thread_state();
    if (!compat::enter_recursive_call(tstate)) {
        return nullptr;
    }
    PyObject* self = create_and_init(type, init, args, nargsf, kwnames, tstate);
    compat::leave_recursive_call(tstate);
    return self;
}

#if VSTRINGS_FREE_THREADED_CLASS_CALL
// Without the GIL, other threads read the class's vectorcall slot at any
// moment: it is written once, before the class is published, and the path
// hands a call it no longer fits to the metatype's tp_call instead.

/// The call as type.__call__ takes it (an argument tuple and a keyword
/// dict), straight to the metatype's tp_call: the vectorcall protocol would
/// come back to the class's own slot.
PyObject* call_through_metatype(PyObject* cls, PyObject* const* args, std::size_t nargsf,
                                PyObject* kwnames) noexcept {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Ref positional = Ref::steal(PyTuple_New(nargs));
    if (!positional) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
    }
    Ref keywords;
    const Py_ssize_t keyword_count = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (keyword_count > 0) {
        keywords = Ref::steal(PyDict_New());
        if (!keywords) {
            return nullptr;
        }
        for (Py_ssize_t k = 0; k < keyword_count; ++k) {
            if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) {
                return nullptr;
            }
        }
    }
    if (Py_EnterRecursiveCall(" while calling a Python object") != 0) {
        return nullptr;
    }
    PyObject* result = Py_TYPE(cls)->tp_call(cls, positional.get(), keywords.get());
    Py_LeaveRecursiveCall();
    return result;
}

/// The guarded class's __init__, borrowed (the module's state holds it), while
/// `type` is that class and no change has been reported to it; nullptr
/// otherwise. The state comes from the class's own link to its module.
FunctionObject* guarded_init(PyTypeObject* type) noexcept {
    ModuleState* state = module_state_of(type);
    if (state == nullptr || __atomic_load_n(&state->guarded_unchanged, __ATOMIC_ACQUIRE) == 0 ||
        state->guarded_class != reinterpret_cast<PyObject*>(type)) {
        return nullptr;
    }
    return reinterpret_cast<FunctionObject*>(state->guarded_init);
}

/// The class's vectorcall without the GIL: no lookup, no lock, and no
/// reference count that the calling threads share is changed.
PyObject* shared_class_vectorcall(PyObject* cls, PyObject* const* args, std::size_t nargsf,
                                  PyObject* kwnames) noexcept {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    FunctionObject* init = guarded_init(type);
    if (init == nullptr) {
        return call_through_metatype(cls, args, nargsf, kwnames);
    }
    return construct(type, init, args, nargsf, kwnames);
}
#endif

/// The class no longer fits the path: back to the interpreter's, for good.
PyObject* call_through_type(PyObject* cls, PyObject* const* args, std::size_t nargsf,
                            PyObject* kwnames) noexcept {
    reinterpret_cast<PyTypeObject*>(cls)->tp_vectorcall = nullptr;
    return PyObject_Vectorcall(cls, args, nargsf, kwnames);
}

/// The class's vectorcall, its __init__ expected at `Position` of its
/// namespace (one function per position, since the class has no room of
/// its own to note it in).
template <Py_ssize_t Position>
PyObject* class_vectorcall(PyObject* cls, PyObject* const* args, std::size_t nargsf,
                           PyObject* kwnames) noexcept {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    FunctionObject* init = own_init(type, Position);
    if (init == nullptr) {
        return call_through_type(cls, args, nargsf, kwnames);
    }
    return construct(type, init, args, nargsf, kwnames);
}

template <std::size_t... Positions>
constexpr auto class_vectorcalls(std::index_sequence<Positions...> /*positions*/) noexcept {
    return std::array<vectorcallfunc, sizeof...(Positions)>{
        class_vectorcall<static_cast<Py_ssize_t>(Positions)>...};
}

constexpr auto kClassVectorcalls =
    class_vectorcalls(std::make_index_sequence<static_cast<std::size_t>(kMaxInitPosition)>());

[[maybe_unused]] bool is_class_vectorcall(vectorcallfunc function) noexcept {
    for (const vectorcallfunc candidate : kClassVectorcalls) {
        if (function == candidate) {
            return true;
        }
    }
    return false;
}

/// Position of the class's __init__ in its namespace, or -1 when it is not
/// the module's or lies too far.
Py_ssize_t init_position(PyTypeObject* type) noexcept {
    Py_ssize_t next = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(type->tp_dict, &next, &key, &value)) {
        if (is_init_name(key)) {
            const Py_ssize_t position = next - 1;
            return position < kMaxInitPosition && as_module_init(value) != nullptr ? position : -1;
        }
    }
    return -1;
}

/// Watches `cls` with the module's type watcher; false (no error set) when
/// it cannot be watched so that its next change is reported.
bool watch_class(ModuleState* state, PyObject* cls) noexcept {
#if VSTRINGS_TYPE_WATCHER
    const int watcher = state->type_watcher();
    if (watcher < 0) {
        return false;
    }
    if (PyType_Watch(watcher, cls) < 0) {
        PyErr_Clear();
        return false;
    }
    // The interpreter reports a change only to a type with a valid version
    // tag; PyType_Watch assigns one where it can, without saying whether it
    // could.
    if (PyUnstable_Type_AssignVersionTag(reinterpret_cast<PyTypeObject*>(cls)) == 0) {
        if (PyType_Unwatch(watcher, cls) < 0) {
            PyErr_Clear();
        }
        return false;
    }
    Py_XSETREF(state->guarded_class, Py_NewRef(cls));
    return true;
#else
    // Nothing to watch with: every call checks the class instead.
    (void)state;
    (void)cls;
    return true;
#endif
}

/// The type watcher callback: a change to a guarded class returns it to the
/// interpreter's call path for good. Touches nothing but that one slot, so it
/// is safe on a class being cleared, and never fails.
[[maybe_unused]] int on_type_change(PyTypeObject* type) noexcept {
    // A watcher id may have watched other types for an earlier owner: only a
    // class of this module is touched.
#if VSTRINGS_FREE_THREADED_CLASS_CALL
    // The slot stays as it is (other threads read it); the path's flag goes.
    if (type->tp_vectorcall == shared_class_vectorcall) {
        ModuleState* state = module_state_of(type);
        if (state != nullptr && state->guarded_class == reinterpret_cast<PyObject*>(type)) {
            __atomic_store_n(&state->guarded_unchanged, 0, __ATOMIC_RELEASE);
        }
    }
#else
    if (is_class_vectorcall(type->tp_vectorcall)) {
        type->tp_vectorcall = nullptr;
    }
#endif
    return 0;
}

#if VSTRINGS_FREE_THREADED_CLASS_CALL
/// class_call_install without the GIL: the state holds the class's __init__
/// and the class a link to its module, then the slot is set, once.
void install_shared(ModuleState* state, PyObject* module, PyTypeObject* type,
                    Py_ssize_t position) noexcept {
    FunctionObject* init = own_init(type, position);
    if (init == nullptr || module == nullptr ||
        !watch_class(state, reinterpret_cast<PyObject*>(type))) {
        return;
    }
    state->guarded_init = Py_NewRef(reinterpret_cast<PyObject*>(init));
    compat::link_class_to_module(type, module);
    __atomic_store_n(&state->guarded_unchanged, 1, __ATOMIC_RELEASE);
    type->tp_vectorcall = shared_class_vectorcall;
}
#endif

}  // namespace

void class_call_watch(ModuleState* state) noexcept {
#if VSTRINGS_TYPE_WATCHER
    // Each interpreter has a few; with none left, the class keeps the
    // interpreter's call path.
    const int watcher = PyType_AddWatcher(on_type_change);
    if (watcher < 0) {
        PyErr_Clear();
    }
    state->set_type_watcher(watcher);
#else
    (void)state;
#endif
}

void class_call_install(ModuleState* state, PyObject* module, PyObject* cls) noexcept {
    assert(state != nullptr && compat::gil_held());
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    // A free-threaded version newer than the one tested keeps the
    // interpreter's path.
    if ((compat::kFreeThreaded && !VSTRINGS_FREE_THREADED_CLASS_CALL) ||
        !Py_IS_TYPE(cls, &PyType_Type) || type->tp_vectorcall != nullptr ||
        type->tp_new != PyBaseObject_Type.tp_new) {
        return;
    }
    const Py_ssize_t position = init_position(type);
    if (position < 0) {
        return;
    }
#if VSTRINGS_FREE_THREADED_CLASS_CALL
    install_shared(state, module, type, position);
#else
    (void)module;
    if (watch_class(state, cls)) {
        type->tp_vectorcall = kClassVectorcalls[static_cast<std::size_t>(position)];
    }
#endif
}

void class_call_unguard(ModuleState* state) noexcept {
    PyObject* cls = state->guarded_class;
    if (cls == nullptr) {
        return;
    }
#if VSTRINGS_FREE_THREADED_CLASS_CALL
    // The slot stays (see shared_class_vectorcall): its calls go to the
    // metatype from here on.
    __atomic_store_n(&state->guarded_unchanged, 0, __ATOMIC_RELEASE);
#else
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (is_class_vectorcall(type->tp_vectorcall)) {
        type->tp_vectorcall = nullptr;
    }
#endif
#if VSTRINGS_TYPE_WATCHER
    if (state->type_watcher() >= 0 && PyType_Unwatch(state->type_watcher(), cls) < 0) {
        PyErr_Clear();
    }
#endif
    Py_CLEAR(state->guarded_class);
#if VSTRINGS_FREE_THREADED_CLASS_CALL
    Py_CLEAR(state->guarded_init);
#endif
}

void class_call_unwatch(ModuleState* state) noexcept {
    class_call_unguard(state);
#if VSTRINGS_TYPE_WATCHER
    if (state->type_watcher() >= 0 && PyType_ClearWatcher(state->type_watcher()) < 0) {
        PyErr_Clear();
    }
#endif
    state->set_type_watcher(-1);
}

}  // namespace vstrings
