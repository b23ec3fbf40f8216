// The drawn characters of a code, held until they are joined.
#pragma once

#include "refs.hpp"

namespace vstrings {

/// Owned references to the drawn characters, on the stack for short codes.
class DrawBuffer {
public:
    DrawBuffer() noexcept = default;
    DrawBuffer(const DrawBuffer&) = delete;
    DrawBuffer& operator=(const DrawBuffer&) = delete;
    DrawBuffer(DrawBuffer&&) = delete;
    DrawBuffer& operator=(DrawBuffer&&) = delete;
    ~DrawBuffer() {
        for (Py_ssize_t i = 0; i < size_; ++i) {
            Py_DECREF(items_[i]);
        }
        if (items_ != inline_items_) {
            PyMem_Free(items_);
        }
    }

    /// Takes over `item`; false with MemoryError set when there is no room.
    bool push(PyObject* item) noexcept {
        if (size_ == capacity_ && !grow()) {
            Py_DECREF(item);
            return false;
        }
        items_[size_++] = item;
        return true;
    }
    [[nodiscard]] PyObject* const* data() const noexcept { return items_; }
    [[nodiscard]] Py_ssize_t size() const noexcept { return size_; }

private:
    bool grow() noexcept;

    static constexpr Py_ssize_t kInlineCapacity = 32;
    PyObject* inline_items_[kInlineCapacity] = {};
    PyObject** items_ = inline_items_;
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_ = kInlineCapacity;
};

}  // namespace vstrings
