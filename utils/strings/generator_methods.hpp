// The bodies of UniCodeGenerator's methods: __init__ stores its parameters,
// generate composes a date prefix, a separator and a random part drawn
// character by character with the module global `secrets`.
#pragma once

#include "function.hpp"

namespace vstrings {

/// UniCodeGenerator.__init__(self, prefix_date, random_length, charset, separator)
PyObject* init_body(FunctionObject* function, PyObject* const* arguments,
                    PyThreadState* tstate) noexcept;

/// UniCodeGenerator.generate(self, date)
PyObject* generate_body(FunctionObject* function, PyObject* const* arguments,
                        PyThreadState* tstate) noexcept;

}  // namespace vstrings
