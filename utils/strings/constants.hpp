// The interned names and constant values the module's functions use, made once
// per module object and shared by its functions, so no call creates a string.
#pragma once

#include <cassert>

#include "refs.hpp"

namespace vstrings {

/// Index of an entry in a module's constants tuple.
enum class Const : Py_ssize_t {
    // Attribute and global names.
    prefix_date,
    random_length,
    charset,
    separator,
    datetime,
    date,
    today,
    strftime,
    secrets,
    choice,
    json,
    dumps,
    loads,
    encode,
    decode,
    dunder_name,
    // Values.
    date_format,          ///< "%Y%m%d"
    utf_8,                ///< "utf-8"
    empty,                ///< ""
    dumps_kwnames,        ///< ("separators", "ensure_ascii")
    dumps_separators,     ///< (",", ":")
    decode_error_prefix,  ///< "JSON 解码失败: "
    count,
};

/// Builds the constants tuple of one module object.
Ref constants_new() noexcept;

/// Borrowed entry of a constants tuple.
inline PyObject* constant(PyObject* constants, Const which) noexcept {
    assert(PyTuple_CheckExact(constants) &&
           PyTuple_GET_SIZE(constants) == static_cast<Py_ssize_t>(Const::count));
    return PyTuple_GET_ITEM(constants, static_cast<Py_ssize_t>(which));
}

}  // namespace vstrings
