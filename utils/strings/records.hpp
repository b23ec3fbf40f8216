// The function records: names, qualified names, first source lines, parameter
// and local names of every code unit of the module, and the source lines that
// traceback entries report. Kept as data in one place so that a name or a line
// is changed in one spot.
#pragma once

#include <cstddef>

namespace vstrings {

/// The record of one code unit: what its code object and tracebacks show.
struct FunctionRecord {
    const char* name;
    const char* qualname;
    int first_line;
    const char* const* parameters;  ///< positional-or-keyword, in order
    int parameter_count;
    const char* const* locals;  ///< further variable names after the parameters
    int local_count;
    bool method;  ///< a def in a class body
};

/// File name that every record carries, joined to the module's directory.
inline constexpr const char kSourceFileName[] = "strings.py";

/// Source lines of the statements that can fail.
namespace line {
// Module body.
inline constexpr int kModuleStart = 1;
inline constexpr int kImportHashlib = 19;
inline constexpr int kImportBase64 = 20;
inline constexpr int kImportDatetime = 21;
inline constexpr int kImportJson = 22;
inline constexpr int kImportSecrets = 23;
inline constexpr int kImportString = 24;
inline constexpr int kImportTyping = 25;
inline constexpr int kImportBase64s = 27;
inline constexpr int kImportMd5s = 28;
inline constexpr int kClass = 30;
inline constexpr int kJsonDumpsDef = 88;
inline constexpr int kJsonLoadsDef = 92;
inline constexpr int kMainCheck = 110;
inline constexpr int kDemoFirstHeading = 111;
inline constexpr int kDemoTestValues = 113;
inline constexpr int kDemoFirstLoop = 114;
inline constexpr int kDemoMd5 = 115;
inline constexpr int kDemoMd5Print = 116;
inline constexpr int kDemoMd516 = 118;
inline constexpr int kDemoMd516Print = 119;
inline constexpr int kDemoSecondHeading = 121;
inline constexpr int kDemoSecondLoop = 122;
inline constexpr int kDemoBase64 = 123;
inline constexpr int kDemoBase64Print = 124;
// Class body.
inline constexpr int kInitDef = 41;
inline constexpr int kCharsetDefault = 45;
inline constexpr int kGenerateDef = 65;
// UniCodeGenerator.__init__.
inline constexpr int kStorePrefixDate = 60;
inline constexpr int kStoreRandomLength = 61;
inline constexpr int kStoreCharset = 62;
inline constexpr int kStoreSeparator = 63;
// UniCodeGenerator.generate and its generator expression.
inline constexpr int kTestPrefixDate = 75;
inline constexpr int kToday = 77;
inline constexpr int kStrftime = 78;
inline constexpr int kRandomPart = 82;
inline constexpr int kCompose = 84;
// json_dumps_bytes.
inline constexpr int kDumps = 90;
// json_loads_bytes.
inline constexpr int kCheckArgument = 94;
inline constexpr int kRaiseTypeError = 95;
inline constexpr int kDecode = 97;
inline constexpr int kRaiseDecodeError = 99;
inline constexpr int kCheckRoot = 100;
inline constexpr int kRaiseRootError = 101;
}  // namespace line

/// The most parameters any function of the module takes: the size of the
/// stack arrays that calls bind their arguments in.
inline constexpr int kMaxParameters = 5;

namespace record_names {

template <std::size_t N>
constexpr int count(const char* const (&)[N]) {
    return static_cast<int>(N);
}

inline constexpr const char* kInitParameters[] = {"self", "prefix_date", "random_length", "charset",
                                                  "separator"};
inline constexpr const char* kGenerateParameters[] = {"self", "date"};
inline constexpr const char* kGenerateLocals[] = {"prefix", "random_part"};
inline constexpr const char* kGenexprParameters[] = {".0"};
inline constexpr const char* kGenexprLocals[] = {"_", "self"};
inline constexpr const char* kJsonDumpsParameters[] = {"obj"};
inline constexpr const char* kJsonLoadsParameters[] = {"b"};
inline constexpr const char* kJsonLoadsLocals[] = {"obj", "e"};
inline constexpr const char* kClassBodyLocals[] = {"__class__"};

}  // namespace record_names

// Each record starts at the line of its statement in the source.
inline constexpr FunctionRecord kInitRecord = {
    "__init__",
    "UniCodeGenerator.__init__",
    line::kInitDef,
    record_names::kInitParameters,
    record_names::count(record_names::kInitParameters),
    nullptr,
    0,
    true,
};
inline constexpr FunctionRecord kGenerateRecord = {
    "generate",
    "UniCodeGenerator.generate",
    line::kGenerateDef,
    record_names::kGenerateParameters,
    record_names::count(record_names::kGenerateParameters),
    record_names::kGenerateLocals,
    record_names::count(record_names::kGenerateLocals),
    true,
};
inline constexpr FunctionRecord kGenexprRecord = {
    "<genexpr>",
    "UniCodeGenerator.generate.<locals>.<genexpr>",
    line::kRandomPart,
    record_names::kGenexprParameters,
    record_names::count(record_names::kGenexprParameters),
    record_names::kGenexprLocals,
    record_names::count(record_names::kGenexprLocals),
    false,
};
inline constexpr FunctionRecord kJsonDumpsRecord = {
    "json_dumps_bytes",
    "json_dumps_bytes",
    line::kJsonDumpsDef,
    record_names::kJsonDumpsParameters,
    record_names::count(record_names::kJsonDumpsParameters),
    nullptr,
    0,
    false,
};
inline constexpr FunctionRecord kJsonLoadsRecord = {
    "json_loads_bytes",
    "json_loads_bytes",
    line::kJsonLoadsDef,
    record_names::kJsonLoadsParameters,
    record_names::count(record_names::kJsonLoadsParameters),
    record_names::kJsonLoadsLocals,
    record_names::count(record_names::kJsonLoadsLocals),
    false,
};
inline constexpr FunctionRecord kClassBodyRecord = {
    "UniCodeGenerator",
    "UniCodeGenerator",
    line::kClass,
    nullptr,
    0,
    record_names::kClassBodyLocals,
    record_names::count(record_names::kClassBodyLocals),
    false,
};
inline constexpr FunctionRecord kModuleBodyRecord = {
    "<module strings>", "<module strings>", line::kModuleStart, nullptr, 0, nullptr, 0, false,
};

/// Every record, for the checks below.
inline constexpr const FunctionRecord* kAllRecords[] = {
    &kInitRecord,      &kGenerateRecord,  &kGenexprRecord,    &kJsonDumpsRecord,
    &kJsonLoadsRecord, &kClassBodyRecord, &kModuleBodyRecord,
};

constexpr bool parameters_fit_stack_arrays() {
    for (const FunctionRecord* record : kAllRecords) {
        if (record->parameter_count > kMaxParameters) {
            return false;
        }
    }
    return true;
}
static_assert(parameters_fit_stack_arrays(),
              "a record has more parameters than kMaxParameters: enlarge it");

}  // namespace vstrings
