#include "records.hpp"

namespace vstrings {
namespace {

template <std::size_t N>
constexpr int count(const char* const (&)[N]) {
    return static_cast<int>(N);
}

constexpr const char* kInitParameters[] = {"self", "prefix_date", "random_length", "charset",
                                           "separator"};
constexpr const char* kGenerateParameters[] = {"self", "date"};
constexpr const char* kGenerateLocals[] = {"prefix", "random_part"};
constexpr const char* kGenexprParameters[] = {".0"};
constexpr const char* kGenexprLocals[] = {"_", "self"};
constexpr const char* kJsonDumpsParameters[] = {"obj"};
constexpr const char* kJsonLoadsParameters[] = {"b"};
constexpr const char* kJsonLoadsLocals[] = {"obj", "e"};
constexpr const char* kClassBodyLocals[] = {"__class__"};

}  // namespace

const FunctionRecord kInitRecord = {
    "__init__", "UniCodeGenerator.__init__", 41, kInitParameters, count(kInitParameters), nullptr,
    0,
};
const FunctionRecord kGenerateRecord = {
    "generate",
    "UniCodeGenerator.generate",
    65,
    kGenerateParameters,
    count(kGenerateParameters),
    kGenerateLocals,
    count(kGenerateLocals),
};
const FunctionRecord kGenexprRecord = {
    "<genexpr>",
    "UniCodeGenerator.generate.<locals>.<genexpr>",
    82,
    kGenexprParameters,
    count(kGenexprParameters),
    kGenexprLocals,
    count(kGenexprLocals),
};
const FunctionRecord kJsonDumpsRecord = {
    "json_dumps_bytes",
    "json_dumps_bytes",
    88,
    kJsonDumpsParameters,
    count(kJsonDumpsParameters),
    nullptr,
    0,
};
const FunctionRecord kJsonLoadsRecord = {
    "json_loads_bytes",      "json_loads_bytes",          92,
    kJsonLoadsParameters,    count(kJsonLoadsParameters), kJsonLoadsLocals,
    count(kJsonLoadsLocals),
};
const FunctionRecord kClassBodyRecord = {
    "UniCodeGenerator", "UniCodeGenerator",      30, nullptr, 0,
    kClassBodyLocals,   count(kClassBodyLocals),
};
const FunctionRecord kModuleBodyRecord = {
    "<module strings>", "<module strings>", 1, nullptr, 0, nullptr, 0,
};

}  // namespace vstrings
