#include "module_state.hpp"

#include "class_call.hpp"
#include "lookup_cache.hpp"

namespace vstrings {

ModuleState* module_state(PyObject* module) noexcept {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

void module_state_take_watchers(PyObject* module) noexcept {
#if VSTRINGS_WATCHERS
    ModuleState* state = module_state(module);
    // Each interpreter has a few of each; with none left, the module runs
    // uncached (dictionaries) and on the interpreter's call path (class).
    const int dict_watcher = PyDict_AddWatcher(on_watched_dict_event);
    if (dict_watcher < 0) {
        PyErr_Clear();
    }
    state->dict_watcher_plus_one = dict_watcher + 1;
    const int type_watcher = PyType_AddWatcher(class_call_on_type_change);
    if (type_watcher < 0) {
        PyErr_Clear();
    }
    state->type_watcher_plus_one = type_watcher + 1;
#else
    (void)module;
#endif
}

int dict_watcher_of(const FunctionObject* function) noexcept {
    // The function type belongs to the module object that made it; once the
    // collector has cleared that link, the function runs uncached.
    auto* state = static_cast<ModuleState*>(
        PyType_GetModuleState(Py_TYPE(reinterpret_cast<const PyObject*>(function))));
    if (state == nullptr) {
        PyErr_Clear();
        return -1;
    }
    return state->dict_watcher();
}

int module_state_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    Py_VISIT(module_state(module)->guarded_class);
    return 0;
}

namespace {

/// Takes the class's own call path back while its guard still runs.
void release_guarded_class(ModuleState* state) noexcept {
    if (state->guarded_class != nullptr) {
        class_call_release(state->guarded_class, state->type_watcher());
        Py_CLEAR(state->guarded_class);
    }
}

}  // namespace

int module_state_clear(PyObject* module) noexcept {
    PendingError pending;
    release_guarded_class(module_state(module));
    return 0;
}

void module_state_free(void* module) noexcept {
    PendingError pending;
    ModuleState* state = module_state(static_cast<PyObject*>(module));
    release_guarded_class(state);
#if VSTRINGS_WATCHERS
    if (state->type_watcher() >= 0 && PyType_ClearWatcher(state->type_watcher()) < 0) {
        PyErr_Clear();
    }
    if (state->dict_watcher() >= 0) {
        if (PyDict_ClearWatcher(state->dict_watcher()) < 0) {
            PyErr_Clear();
        }
        // No more events come for what this watcher watched: end every entry
        // that rests on it.
        watched_dict_changes.fetch_add(1, std::memory_order_relaxed);
    }
#endif
    state->type_watcher_plus_one = 0;
    state->dict_watcher_plus_one = 0;
}

}  // namespace vstrings
