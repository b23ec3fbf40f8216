// Code objects made from function records, and the traceback entries that a
// failing statement adds to the exception it raises.
#pragma once

#include "records.hpp"
#include "refs.hpp"

namespace vstrings {

/// A code object carrying `record`: co_name, co_qualname, co_filename,
/// co_firstlineno, co_argcount and co_varnames (parameters, then locals),
/// and co_flags as the running version sets them for such a def. A `doc`
/// (a str, or nullptr for none) is its first constant, as a docstring is.
Ref code_new(const FunctionRecord& record, PyObject* filename, PyObject* doc = nullptr) noexcept;

/// Adds an entry for a frame of `code` at `line` in front of the traceback of
/// the exception being raised. The exception itself is never replaced: if the
/// entry cannot be made, the exception goes on without it.
void add_traceback_entry(PyObject* code, PyObject* globals, int line) noexcept;

/// Same, for a code unit whose code object is made only when it fails.
void add_traceback_entry(const FunctionRecord& record, PyObject* filename, PyObject* globals,
                         int line) noexcept;

}  // namespace vstrings
