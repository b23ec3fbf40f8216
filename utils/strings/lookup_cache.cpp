// The lookup caches' dict watcher: taken and given back per module object,
// and the count of changes it reports.
#include "lookup_cache.hpp"

namespace vstrings {

#if VSTRINGS_WATCHERS

std::atomic<std::uint64_t> DictChanges::count_{1};

/// What moves the count: the watcher's events, and a watcher given back.
class DictChangeEvents {
public:
    /// The dict watcher callback: any event (a store, a deletion, a clear, a
    /// copy into, the dictionary's deallocation) ends every entry at once. It
    /// touches neither the dictionary nor the exception state, so it is safe
    /// at any event and never fails.
    static int on_event(PyDict_WatchEvent /*event*/, PyObject* /*dict*/, PyObject* /*key*/,
                        PyObject* /*new_value*/) noexcept {
        end_every_entry();
        return 0;
    }

    static void end_every_entry() noexcept {
        DictChanges::count_.fetch_add(1, std::memory_order_relaxed);
    }
};

void lookup_cache_watch(ModuleState* state) noexcept {
    // Each interpreter has a few; with none left, the module runs uncached.
    const int watcher = PyDict_AddWatcher(DictChangeEvents::on_event);
    if (watcher < 0) {
        PyErr_Clear();
    }
    state->set_dict_watcher(watcher);
}

void lookup_cache_unwatch(ModuleState* state) noexcept {
    if (state->dict_watcher() < 0) {
        return;
    }
    if (PyDict_ClearWatcher(state->dict_watcher()) < 0) {
        PyErr_Clear();
    }
    state->set_dict_watcher(-1);
    // No more events come for what this watcher watched: end every entry
    // that rests on it.
    DictChangeEvents::end_every_entry();
}

#else

// 3.11's caches rest on the dictionaries' version tags: nothing to watch with.
void lookup_cache_watch(ModuleState* /*state*/) noexcept {
}
void lookup_cache_unwatch(ModuleState* /*state*/) noexcept {
}

#endif

}  // namespace vstrings
