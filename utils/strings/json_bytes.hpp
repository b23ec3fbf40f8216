// The functions json_dumps_bytes and json_loads_bytes, as the load sequence
// makes them.
#pragma once

#include "load_context.hpp"

namespace vstrings {

/// Creates json_dumps_bytes.
Ref json_dumps_function_new(const LoadContext& context) noexcept;

/// Creates json_loads_bytes.
Ref json_loads_function_new(const LoadContext& context) noexcept;

}  // namespace vstrings
