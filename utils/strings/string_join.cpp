/*
 * Builds one str from many in two ways. join_draws scans its items and, when each is a
 * one-character exact str, allocates the result once and writes characters by index; otherwise
 * join_objects hands them to str.join. concatenate measures the pieces first, then copies them
 * into a result of that size. An empty Ref means a Python error is set.
 */
#include "string_join.hpp"

#include <algorithm>

namespace vstrings {
namespace {

/// separator.join(items), through a tuple: str.join's checks and messages
/// for items of any type.
Ref join_objects(PyObject* separator, PyObject* const* items, Py_ssize_t size) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(size));
    if (!tuple) {
        return {};
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        // The tuple slot steals a reference while items are only borrowed, hence the new
        // reference.
        PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(items[i]));
    }
    return Ref::steal(PyUnicode_Join(separator, tuple.get()));
}

}  // namespace

Ref join_draws(PyObject* empty, PyObject* const* items, Py_ssize_t size) noexcept {
    Py_UCS4 maxchar = 0;
    // Sizes 0 and 1 skip the scan and go to join_objects.
    bool single_characters = size > 1;
    for (Py_ssize_t i = 0; single_characters && i < size; ++i) {
        PyObject* item = items[i];
        single_characters = PyUnicode_CheckExact(item) && compat::str_ready(item) &&
                            PyUnicode_GET_LENGTH(item) == 1;
        if (single_characters) {
            maxchar = std::max(maxchar, PyUnicode_READ_CHAR(item, 0));
        }
    }
    if (!single_characters) {
        return join_objects(empty, items, size);
    }
    // maxchar fixes the storage width, so it has to cover every item: 'a' with U+4E2D gives
    // 0x4E2D, two bytes per character.
    Ref joined = Ref::steal(PyUnicode_New(size, maxchar));
    if (!joined) {
        return {};
    }
    const int kind = PyUnicode_KIND(joined.get());
    void* data = PyUnicode_DATA(joined.get());
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyUnicode_WRITE(kind, data, i, PyUnicode_READ_CHAR(items[i], 0));
    }
    return joined;
}

Ref concatenate(PyObject* const* pieces, Py_ssize_t size) noexcept {
    Py_ssize_t length = 0;
    Py_UCS4 maxchar = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
        const Py_ssize_t piece = PyUnicode_GET_LENGTH(pieces[i]);
        // Comparing against the remaining room keeps length + piece from overflowing.
        if (piece > PY_SSIZE_T_MAX - length) {
            PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
            return {};
        }
        length += piece;
        maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(pieces[i]));
    }
    Ref joined = Ref::steal(PyUnicode_New(length, maxchar));
    if (!joined) {
        return {};
    }
    Py_ssize_t at = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
        const Py_ssize_t piece = PyUnicode_GET_LENGTH(pieces[i]);
        // Pieces of 3, 0 and 2 characters start at 0, 3 and 3; the empty one is not copied.
        if (piece > 0 && PyUnicode_CopyCharacters(joined.get(), at, pieces[i], 0, piece) < 0) {
            return {};
        }
        at += piece;
    }
    return joined;
}

}  // namespace vstrings
