// The class UniCodeGenerator, as the load sequence makes it.
#pragma once

#include "load_context.hpp"

namespace vstrings {

/// Creates the class UniCodeGenerator (its class body and the call to type).
Ref generator_class_new(const LoadContext& context) noexcept;

}  // namespace vstrings
