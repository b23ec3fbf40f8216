// Joining strings into a code: the drawn characters into the random part, and
// the pieces of the f-string that composes the result.
#pragma once

#include "refs.hpp"

namespace vstrings {

/// empty.join(items) for the drawn items (`empty` is ""). Items that are each
/// one character of an exact str (any draw from a str character set) are
/// written straight into the new string, with no copy call per character;
/// anything else goes to str.join, which also keeps its identity result for a
/// single exact str.
Ref join_draws(PyObject* empty, PyObject* const* items, Py_ssize_t size) noexcept;

/// The strs `pieces` one after the other, as an f-string builds its result.
Ref concatenate(PyObject* const* pieces, Py_ssize_t size) noexcept;

}  // namespace vstrings
