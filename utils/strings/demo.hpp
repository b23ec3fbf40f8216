// The demonstration run when the module executes as the main module.
#pragma once

#include "load_context.hpp"

namespace vstrings {

/// Runs the main-module demonstration; on failure returns the failing line.
int run_demonstration(const LoadContext& context) noexcept;

}  // namespace vstrings
