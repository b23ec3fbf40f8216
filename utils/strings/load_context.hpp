// What the load sequence hands to the parts that build the module's objects.
#pragma once

#include "function.hpp"

namespace vstrings {

/// Borrowed views of what one module object's load sequence works with.
struct LoadContext {
    PyObject* module;
    Namespace ns;
    PyObject* constants;
    PyTypeObject* function_type;
    PyObject* filename;  ///< the module's directory joined with the source file name

    [[nodiscard]] Ref make_function(const FunctionParts& parts) const noexcept {
        return function_new(function_type, ns, constants, filename, parts);
    }
};

/// Creates the class UniCodeGenerator (its class body and the call to type).
Ref generator_class_new(const LoadContext& context) noexcept;

/// Creates json_dumps_bytes or json_loads_bytes.
Ref json_dumps_function_new(const LoadContext& context) noexcept;
Ref json_loads_function_new(const LoadContext& context) noexcept;

/// Runs the main-module demonstration; on failure returns the failing line.
int run_demonstration(const LoadContext& context) noexcept;

}  // namespace vstrings
