// What each module object keeps besides its namespace. Plain data: each room
// that uses a field fills and reads it, and module.cpp wires the rooms to a
// module object when it loads and unwires them when it is freed.
#pragma once

#include <cassert>

#include "refs.hpp"

namespace vstrings {

/// The state of one module object (zero-filled by the interpreter before the
/// load sequence runs).
struct ModuleState {
    /// Watcher ids are stored plus one, so that the zero fill means "none".
    int dict_watcher_plus_one;  ///< the lookup caches' (lookup_cache.cpp)
    int type_watcher_plus_one;  ///< the class call path's (class_call.cpp)
    /// The class given a call path of its own (strong), so that the path is
    /// taken back before the type watcher guarding it goes away.
    PyObject* guarded_class;
    /// The interned names and constant values the functions use (a tuple,
    /// indexed by Const); each function holds a reference of its own.
    PyObject* constants;
    /// The empty code object run for the interpreter's periodic duties.
    PyObject* duty_code;

    [[nodiscard]] int dict_watcher() const noexcept { return dict_watcher_plus_one - 1; }
    [[nodiscard]] int type_watcher() const noexcept { return type_watcher_plus_one - 1; }
    void set_dict_watcher(int id) noexcept { dict_watcher_plus_one = id + 1; }
    void set_type_watcher(int id) noexcept { type_watcher_plus_one = id + 1; }

#if VSTRINGS_FREE_THREADED_CLASS_CALL
    /// Without the GIL: the guarded class's __init__ (strong), which its calls
    /// use borrowed, and whether the class is still as the path found it
    /// (nonzero; read and cleared atomically, never set again once cleared).
    PyObject* guarded_init;
    int guarded_unchanged;
#endif
};

/// The state of `module`, which must be one of this extension's module objects.
inline ModuleState* module_state(PyObject* module) noexcept {
    auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
    assert(state != nullptr);
    return state;
}

/// The state of the module object that made `type` (a type made with
/// PyType_FromModuleAndSpec), or nullptr, with no error set, once the
/// collector has cleared the type's link to it.
inline ModuleState* module_state_of(PyTypeObject* type) noexcept {
    auto* state = static_cast<ModuleState*>(PyType_GetModuleState(type));
    if (state == nullptr) {
        PyErr_Clear();
    }
    return state;
}

/// Visits the objects the state holds.
inline int module_state_traverse(const ModuleState* state, visitproc visit, void* arg) noexcept {
    Py_VISIT(state->guarded_class);
#if VSTRINGS_FREE_THREADED_CLASS_CALL
    Py_VISIT(state->guarded_init);
#endif
    Py_VISIT(state->constants);
    Py_VISIT(state->duty_code);
    return 0;
}

/// Drops the objects the state holds but the guarded class, which the class
/// call path hands back first (class_call_unguard).
inline void module_state_clear(ModuleState* state) noexcept {
    assert(state->guarded_class == nullptr);
    Py_CLEAR(state->constants);
    Py_CLEAR(state->duty_code);
}

}  // namespace vstrings
