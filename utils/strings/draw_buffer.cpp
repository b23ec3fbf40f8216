/*
 * Doubles a full DrawBuffer by moving its pointers to a new heap block, leaving the old storage
 * untouched on failure.
 */
#include "draw_buffer.hpp"

#include <cstring>

namespace vstrings {

bool DrawBuffer::grow() noexcept {
    if (capacity_ > PY_SSIZE_T_MAX / 2 / static_cast<Py_ssize_t>(sizeof(PyObject*))) {
        PyErr_NoMemory();
        return false;
    }
    const Py_ssize_t capacity = capacity_ * 2;
    auto* items = static_cast<PyObject**>(
        PyMem_Malloc(static_cast<std::size_t>(capacity) * sizeof(PyObject*)));
    if (items == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    // References move with the pointers, so no counts change.
    std::memcpy(items, items_, static_cast<std::size_t>(size_) * sizeof(PyObject*));
    // The inline array is part of the object and must not be freed.
    if (items_ != inline_items_) {
        PyMem_Free(items_);
    }
    items_ = items;
    capacity_ = capacity;
    return true;
}

}  // namespace vstrings
