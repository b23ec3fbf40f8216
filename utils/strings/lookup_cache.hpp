// Caches for the lookups the hot paths repeat on every call: a module-level
// name and an attribute of a module. An entry holds borrowed pointers and is
// used only while the dictionaries it was read from are unchanged, which their
// version tags tell: an unchanged dictionary still holds the value, so the
// cache never keeps a replaced binding alive, and any rebinding shows at the
// next call. Where the interpreter has no version tags, every lookup goes to
// the dictionaries.
#pragma once

#include <cstdint>

#include "namespace.hpp"
#include "slot_calls.hpp"

namespace vstrings {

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

#if VSTRINGS_LOOKUP_CACHE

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
inline Ref lookup_name(const Namespace& ns, PyObject* name, NameCache& cache) noexcept {
    const std::uint64_t globals_version = compat::dict_version(ns.globals);
    if (cache.value != nullptr && cache.globals_version == globals_version &&
        (cache.builtins_version == 0 ||
         cache.builtins_version == compat::dict_version(ns.builtins))) {
        return Ref::borrow(cache.value);
    }
    cache.value = nullptr;
    const std::uint64_t builtins_version = compat::dict_version(ns.builtins);
    bool in_builtins = false;
    PyObject* value = find_name(ns, name, &in_builtins);
    if (value == nullptr) {
        return {};
    }
    // Cached only when the dictionaries did not change during the lookup and
    // a later lookup could not run code either.
    if (compat::dict_version(ns.globals) == globals_version &&
        has_only_exact_str_keys(ns.globals, globals_version, cache.globals_keys) &&
        (!in_builtins ||
         (compat::dict_version(ns.builtins) == builtins_version &&
          has_only_exact_str_keys(ns.builtins, builtins_version, cache.builtins_keys)))) {
        cache.value = value;
        cache.globals_version = globals_version;
        cache.builtins_version = in_builtins ? builtins_version : 0;
    }
    return Ref::borrow(value);
}

/// getattr(owner, name), answered from `cache` when `owner` is an exact module
/// whose namespace is unchanged since the value was read from it. Version tags
/// are never reused, so an unchanged tag also proves it is the same namespace.
inline Ref get_attribute(PyObject* owner, PyObject* name, AttributeCache& cache) noexcept {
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
        PyObject* stored = PyDict_GetItemWithError(dict, name);
        if (stored == value.get()) {
            cache.module = owner;
            cache.value = stored;
            cache.dict_version = version;
        } else if (stored == nullptr && PyErr_Occurred()) {
            PyErr_Clear();
        }
    }
    return value;
}

#else

inline Ref lookup_name(const Namespace& ns, PyObject* name, NameCache& /*cache*/) noexcept {
    return lookup_name(ns, name);
}

inline Ref get_attribute(PyObject* owner, PyObject* name, AttributeCache& /*cache*/) noexcept {
    return get_attr(owner, name);
}

#endif

}  // namespace vstrings
