// Caches for the lookups the hot paths repeat on every call: a module-level
// name and an attribute of a module. An entry stays valid while the
// dictionaries it was read from are unchanged, which their version tags tell;
// any rebinding shows at the next call, so behaviour is that of a fresh lookup.
#pragma once

#include <cstdint>

#include "namespace.hpp"

namespace vstrings {

inline std::uint64_t dict_version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

/// What a module-level name resolved to.
struct NameCache {
    PyObject* value = nullptr;  ///< strong
    std::uint64_t globals_version = 0;
    std::uint64_t builtins_version = 0;  ///< 0 when the name was found in the globals
};

/// What an attribute of an exact module object resolved to.
struct AttributeCache {
    PyObject* module = nullptr;  ///< strong, so its address cannot be reused
    PyObject* value = nullptr;   ///< strong
    std::uint64_t dict_version = 0;
};

/// lookup_name, answered from `cache` while the namespace is unchanged.
inline Ref lookup_name(const Namespace& ns, PyObject* name, NameCache& cache) noexcept {
    const std::uint64_t globals_version = dict_version(ns.globals);
    if (cache.value != nullptr && cache.globals_version == globals_version &&
        (cache.builtins_version == 0 || cache.builtins_version == dict_version(ns.builtins))) {
        return Ref::borrow(cache.value);
    }
    // Read before the lookup: a change made meanwhile then shows as a miss.
    const std::uint64_t builtins_version = dict_version(ns.builtins);
    bool in_builtins = false;
    PyObject* value = find_name(ns, name, &in_builtins);
    if (value == nullptr) {
        return {};
    }
    // Own the result before the old entry is released: releasing it may run
    // code that changes the namespace.
    Ref result = Ref::borrow(value);
    PyObject* old_value = cache.value;
    cache.value = Py_NewRef(value);
    cache.globals_version = globals_version;
    cache.builtins_version = in_builtins ? builtins_version : 0;
    Py_XDECREF(old_value);
    return result;
}

/// getattr(owner, name), answered from `cache` when `owner` is an exact module
/// whose namespace is unchanged since the value was read from it.
inline Ref get_attribute(PyObject* owner, PyObject* name, AttributeCache& cache) noexcept {
    if (!PyModule_CheckExact(owner)) {
        return Ref::steal(PyObject_GetAttr(owner, name));
    }
    PyObject* dict = PyModule_GetDict(owner);
    const std::uint64_t version = dict_version(dict);
    if (cache.value != nullptr && cache.module == owner && cache.dict_version == version) {
        return Ref::borrow(cache.value);
    }
    Ref value = Ref::steal(PyObject_GetAttr(owner, name));
    // Cached only when it came from the module's namespace (not from a
    // module-level __getattr__), and the namespace did not change meanwhile.
    if (value && dict_version(dict) == version) {
        PyObject* stored = PyDict_GetItemWithError(dict, name);
        if (stored == value.get()) {
            // The entry is complete before the old one is released, which
            // may run arbitrary code.
            PyObject* old_module = cache.module;
            PyObject* old_value = cache.value;
            cache.module = Py_NewRef(owner);
            cache.value = Py_NewRef(stored);
            cache.dict_version = version;
            Py_XDECREF(old_module);
            Py_XDECREF(old_value);
        } else if (stored == nullptr && PyErr_Occurred()) {
            PyErr_Clear();
        }
    }
    return value;
}

}  // namespace vstrings
