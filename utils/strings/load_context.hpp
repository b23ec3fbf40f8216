// What the load sequence hands to the rooms that build the module's objects.
#pragma once

#include "function.hpp"
#include "module_state.hpp"

namespace vstrings {

/// Borrowed views of what one module object's load sequence works with.
struct LoadContext {
    ModuleState* state;
    Namespace ns;
    PyTypeObject* function_type;
    PyObject* filename;  ///< the module's directory joined with the source file name

    [[nodiscard]] PyObject* get(Const which) const noexcept {
        return constant(state->constants, which);
    }

    [[nodiscard]] Ref make_function(const FunctionParts& parts) const noexcept {
        return function_new(function_type, ns, state->constants, filename, parts);
    }
};

}  // namespace vstrings
