// What each module object keeps besides its namespace: the watcher ids it
// took from its interpreter, and the class whose call path it guards.
#pragma once

#include "refs.hpp"

namespace vstrings {

struct FunctionObject;

/// The state of one module object (zero-filled by the interpreter before the
/// load sequence runs).
struct ModuleState {
    /// Watcher ids are stored plus one, so that the zero fill means "none".
    int dict_watcher_plus_one;
    int type_watcher_plus_one;
    /// The class given a call path of its own (strong), so that the path is
    /// taken back before the type watcher guarding it goes away.
    PyObject* guarded_class;

    [[nodiscard]] int dict_watcher() const noexcept { return dict_watcher_plus_one - 1; }
    [[nodiscard]] int type_watcher() const noexcept { return type_watcher_plus_one - 1; }
};

/// The state of `module`, which must be one of this extension's module objects.
ModuleState* module_state(PyObject* module) noexcept;

/// Takes a dict watcher and a type watcher for the module, where the
/// interpreter has them and has one left of each; never fails (without one,
/// the module runs on the paths that need none).
void module_state_take_watchers(PyObject* module) noexcept;

/// The dict watcher id of the module that made `function` (one of the
/// module's function objects), or -1 when it has none or is gone.
int dict_watcher_of(const FunctionObject* function) noexcept;

int module_state_traverse(PyObject* module, visitproc visit, void* arg) noexcept;
int module_state_clear(PyObject* module) noexcept;
void module_state_free(void* module) noexcept;

}  // namespace vstrings
