// Caches for the lookups the hot paths repeat on every call: a module-level
// name and an attribute of a module. An entry holds borrowed pointers and is
// used only while the dictionaries it was read from are unchanged: an
// unchanged dictionary still holds the value, so the cache never keeps a
// replaced binding alive, and any rebinding shows at the next call. On 3.11
// the dictionaries' version tags tell; from 3.12 on, a dict watcher of the
// module's own counts every change to a dictionary it watches. Without
// either, or without the GIL, every lookup goes to the dictionaries.
//
// `caller`, passed to every lookup, is the calling function object: from 3.12
// on its module's dict watcher guards the entry.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>

#include "attribute_and_call.hpp"
#include "module_state.hpp"
#include "namespace.hpp"

namespace vstrings {

/// Takes a dict watcher for the module's lookup caches, where the interpreter
/// has one left; never fails (without one, every lookup reads the
/// dictionaries).
void lookup_cache_watch(ModuleState* state) noexcept;

/// Gives the module's dict watcher back and ends every entry resting on it.
void lookup_cache_unwatch(ModuleState* state) noexcept;

#if VSTRINGS_LOOKUP_CACHE

/// Whether every key of a dictionary is an exact str, as last found, and the
/// dictionary's version tag then: the keys are scanned again only after the
/// dictionary has changed.
struct KeyScan {
    std::uint64_t version = 0;  ///< 0: never scanned (no dictionary has tag 0)
    bool only_exact_str = false;
};

/// What a module-level name resolved to.
struct NameCache {
    PyObject* value = nullptr;  ///< borrowed; valid while the versions match
    std::uint64_t globals_version = 0;
    std::uint64_t builtins_version = 0;  ///< 0 when the name was found in the globals
    KeyScan globals_keys;
    KeyScan builtins_keys;
};

/// What an attribute of an exact module object resolved to.
struct AttributeCache {
    PyObject* module = nullptr;  ///< compared, never used: the owner must be this object
    PyObject* value = nullptr;   ///< borrowed; valid while the module's namespace is unchanged
    std::uint64_t dict_version = 0;
    KeyScan dict_keys;
};

/// True when every key of `dict` (at `version`) is an exact str. Only then is
/// a lookup free of user code (a key's __eq__ on a hash collision), so that
/// caching it changes nothing a caller can see.
inline bool has_only_exact_str_keys(PyObject* dict, std::uint64_t version, KeyScan& scan) noexcept {
    if (scan.version != version) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        bool only_exact_str = true;
        while (only_exact_str && PyDict_Next(dict, &position, &key, nullptr)) {
            only_exact_str = PyUnicode_CheckExact(key);
        }
        scan.version = version;
        scan.only_exact_str = only_exact_str;
    }
    return scan.only_exact_str;
}

/// lookup_name, answered from `cache` while the namespace is unchanged.
inline Ref lookup_name(const Namespace& ns, PyObject* name, NameCache& cache,
                       PyObject* /*caller*/) noexcept {
    // A borrowed entry stays valid only while no other thread can run.
    assert(compat::gil_held());
    const std::uint64_t globals_version = compat::dict_version(ns.globals);
    if (cache.value != nullptr && cache.globals_version == globals_version &&
        (cache.builtins_version == 0 ||
         cache.builtins_version == compat::dict_version(ns.builtins))) {
        return Ref::borrow(cache.value);
    }
    cache.value = nullptr;
    const std::uint64_t builtins_version = compat::dict_version(ns.builtins);
    bool in_builtins = false;
    Ref value = find_name(ns, name, &in_builtins);
    if (!value) {
        return {};
    }
    // Cached only when the dictionaries did not change during the lookup and
    // a later lookup could not run code either.
    if (compat::dict_version(ns.globals) == globals_version &&
        has_only_exact_str_keys(ns.globals, globals_version, cache.globals_keys) &&
        (!in_builtins ||
         (compat::dict_version(ns.builtins) == builtins_version &&
          has_only_exact_str_keys(ns.builtins, builtins_version, cache.builtins_keys)))) {
        cache.value = value.get();
        cache.globals_version = globals_version;
        cache.builtins_version = in_builtins ? builtins_version : 0;
    }
    return value;
}

/// getattr(owner, name), answered from `cache` when `owner` is an exact module
/// whose namespace is unchanged since the value was read from it. Version tags
/// are never reused, so an unchanged tag also proves it is the same namespace.
inline Ref get_attribute(PyObject* owner, PyObject* name, AttributeCache& cache,
                         PyObject* /*caller*/) noexcept {
    assert(compat::gil_held());
    if (!PyModule_CheckExact(owner)) {
        return get_attr(owner, name);
    }
    PyObject* dict = PyModule_GetDict(owner);
    const std::uint64_t version = compat::dict_version(dict);
    if (cache.value != nullptr && cache.module == owner && cache.dict_version == version) {
        return Ref::borrow(cache.value);
    }
    cache.value = nullptr;
    Ref value = get_attr(owner, name);
    // Cached only when it came from the module's namespace (not from a
    // module-level __getattr__), and the namespace did not change meanwhile.
    if (value && compat::dict_version(dict) == version &&
        has_only_exact_str_keys(dict, version, cache.dict_keys)) {
        PyObject* stored = nullptr;
        if (PyDict_GetItemRef(dict, name, &stored) < 0) {
            PyErr_Clear();
        } else if (stored == value.get()) {
            cache.module = owner;
            cache.value = stored;
            cache.dict_version = version;
        }
        Py_XDECREF(stored);
    }
    return value;
}

#elif VSTRINGS_WATCHERS

/// Changes to the dictionaries the modules' dict watchers watch, counted for
/// the whole process: an entry filled at one count stays valid while the
/// count is unchanged. A dict watcher's callback is told nothing of who took
/// the watcher, so the count cannot be one module's; one count rather than
/// one per dictionary also keeps the callback free of any lookup (events on
/// these dictionaries are rare), and interpreters running at once only make
/// each other refill now and then. Only lookup_cache.cpp moves it.
class DictChanges {
public:
    [[nodiscard]] static std::uint64_t count() noexcept {
        return count_.load(std::memory_order_relaxed);
    }

private:
    friend class DictChangeEvents;
    static std::atomic<std::uint64_t> count_;
};

[[nodiscard]] inline std::uint64_t dict_change_count() noexcept {
    return DictChanges::count();
}

/// Whether every key of a dictionary is an exact str, as last found, and
/// when: the keys are scanned again only after a watched change.
struct KeyScan {
    PyObject* dict = nullptr;  ///< compared, never used
    std::uint64_t changes = 0;
    bool only_exact_str = false;
};

/// What a module-level name resolved to.
struct NameCache {
    PyObject* value = nullptr;  ///< borrowed; valid while `changes` is current
    std::uint64_t changes = 0;  ///< 0: empty
    KeyScan globals_keys;
    KeyScan builtins_keys;
};

/// What an attribute of an exact module object resolved to.
struct AttributeCache {
    PyObject* module = nullptr;  ///< compared, never used
    PyObject* dict = nullptr;    ///< the module's namespace then; compared, never used
    PyObject* value = nullptr;   ///< borrowed; valid while `changes` is current
    std::uint64_t changes = 0;   ///< 0: empty
    KeyScan dict_keys;
};

/// Watches `dict` with the dict watcher of `caller`'s module; false (with
/// no error set) when there is none to watch with.
inline bool watch_dict(PyObject* caller, PyObject* dict) noexcept {
    // Once the collector has cleared the caller's link to its module, the
    // lookups go uncached.
    const ModuleState* state = module_state_of(Py_TYPE(caller));
    const int watcher = state != nullptr ? state->dict_watcher() : -1;
    if (watcher < 0) {
        return false;
    }
    if (PyDict_Watch(watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

/// True when every key of the watched `dict` is an exact str. Only then is a
/// lookup free of user code (a key's __eq__ on a hash collision), so that
/// caching it changes nothing a caller can see.
inline bool has_only_exact_str_keys(PyObject* dict, std::uint64_t changes, KeyScan& scan) noexcept {
    if (scan.dict != dict || scan.changes != changes) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        bool only_exact_str = true;
        while (only_exact_str && PyDict_Next(dict, &position, &key, nullptr)) {
            only_exact_str = PyUnicode_CheckExact(key);
        }
        scan.dict = dict;
        scan.changes = changes;
        scan.only_exact_str = only_exact_str;
    }
    return scan.only_exact_str;
}

/// lookup_name, read from the dictionaries and kept in `cache` when it can be.
inline Ref fill_name_cache(const Namespace& ns, PyObject* name, NameCache& cache,
                           PyObject* caller) noexcept {
    cache.changes = 0;
    // Watched before the read, so that any later change is counted.
    const bool watched = watch_dict(caller, ns.globals) && watch_dict(caller, ns.builtins);
    const std::uint64_t changes = dict_change_count();
    bool in_builtins = false;
    Ref value = find_name(ns, name, &in_builtins);
    if (!value) {
        return {};
    }
    // Cached only when the dictionaries did not change during the lookup and
    // a later lookup could not run code either.
    if (watched && dict_change_count() == changes &&
        has_only_exact_str_keys(ns.globals, changes, cache.globals_keys) &&
        (!in_builtins || has_only_exact_str_keys(ns.builtins, changes, cache.builtins_keys))) {
        cache.value = value.get();
        cache.changes = changes;
    }
    return value;
}

/// lookup_name, answered from `cache` while no watched dictionary changed.
inline Ref lookup_name(const Namespace& ns, PyObject* name, NameCache& cache,
                       PyObject* caller) noexcept {
    // A borrowed entry stays valid only while no other thread can run.
    assert(compat::gil_held());
    if (cache.changes == dict_change_count()) {
        return Ref::borrow(cache.value);
    }
    return fill_name_cache(ns, name, cache, caller);
}

/// getattr(owner, name) on an exact module, kept in `cache` when it can be.
inline Ref fill_attribute_cache(PyObject* owner, PyObject* dict, PyObject* name,
                                AttributeCache& cache, PyObject* caller) noexcept {
    cache.changes = 0;
    const bool watched = watch_dict(caller, dict);
    const std::uint64_t changes = dict_change_count();
    Ref value = get_attr(owner, name);
    // Cached only when it came from the module's namespace (not from a
    // module-level __getattr__), and the namespace did not change meanwhile.
    if (value && watched && dict_change_count() == changes &&
        has_only_exact_str_keys(dict, changes, cache.dict_keys)) {
        PyObject* stored = nullptr;
        if (PyDict_GetItemRef(dict, name, &stored) < 0) {
            PyErr_Clear();
        } else if (stored == value.get()) {
            cache.module = owner;
            cache.dict = dict;
            cache.value = stored;
            cache.changes = changes;
        }
        Py_XDECREF(stored);
    }
    return value;
}

/// getattr(owner, name), answered from `cache` when `owner` is the exact
/// module the value was read from and no watched dictionary changed since.
/// The namespace is compared too: a module at the address of a freed one has
/// a namespace of its own, while the old one, kept alive elsewhere, may
/// still be unchanged.
inline Ref get_attribute(PyObject* owner, PyObject* name, AttributeCache& cache,
                         PyObject* caller) noexcept {
    assert(compat::gil_held());
    if (!PyModule_CheckExact(owner)) {
        return get_attr(owner, name);
    }
    PyObject* dict = PyModule_GetDict(owner);
    if (cache.changes == dict_change_count() && cache.module == owner && cache.dict == dict) {
        return Ref::borrow(cache.value);
    }
    return fill_attribute_cache(owner, dict, name, cache, caller);
}
#else

// Without the GIL (which has no watchers here, see compat.hpp) an entry's
// borrowed value could be freed by another thread between the check and
// the reference taken: every lookup goes to the dictionaries, each read
// taking its own strong reference.
struct NameCache {};
struct AttributeCache {};

inline Ref lookup_name(const Namespace& ns, PyObject* name, NameCache& /*cache*/,
                       PyObject* /*caller*/) noexcept {
    return lookup_name(ns, name);
}

inline Ref get_attribute(PyObject* owner, PyObject* name, AttributeCache& /*cache*/,
                         PyObject* /*caller*/) noexcept {
    return get_attr(owner, name);
}

#endif

}  // namespace vstrings
