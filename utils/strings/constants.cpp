/*
 * Builds the tuple that constant() indexes by Const. String entries come from a table kept in enum
 * order, and a nullptr there means a pair of strings is built instead. When a Python call fails,
 * the caller gets an empty Ref.
 */
#include "constants.hpp"

#include "texts.hpp"

namespace vstrings {
namespace {

/// The text of each string entry, in the order of Const; nullptr marks another object.
constexpr const char* kTexts[] = {
    "prefix_date",
    "random_length",
    "charset",
    "separator",
    "datetime",
    "date",
    "today",
    "strftime",
    "secrets",
    "choice",
    "json",
    "dumps",
    "loads",
    "encode",
    "decode",
    "__name__",
    "%Y%m%d",
    "utf-8",
    "",
    nullptr,
    nullptr,
    text::kLoadsDecodePrefix,
};
// Catches a Const entry added without a table row; it compares counts alone, so the order must be
// kept by hand.
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == static_cast<std::size_t>(Const::count));

Ref pair_of_strings(const char* first, const char* second) noexcept {
    Ref a = Ref::steal(PyUnicode_InternFromString(first));
    if (!a) {
        return {};
    }
    Ref b = Ref::steal(PyUnicode_InternFromString(second));
    if (!b) {
        return {};
    }
    return Ref::steal(PyTuple_Pack(2, a.get(), b.get()));
}

}  // namespace

Ref constants_new() noexcept {
    const auto size = static_cast<Py_ssize_t>(Const::count);
    Ref constants = Ref::steal(PyTuple_New(size));
    if (!constants) {
        return {};
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        Ref entry;
        if (kTexts[i] != nullptr) {
            entry = Ref::steal(PyUnicode_InternFromString(kTexts[i]));
        } else if (i == static_cast<Py_ssize_t>(Const::dumps_kwnames)) {
            entry = pair_of_strings("separators", "ensure_ascii");
        } else {
            // The remaining nullptr row is dumps_separators; another nullptr row would also get
            // this pair.
            entry = pair_of_strings(",", ":");
        }
        if (!entry) {
            return {};
        }
        // The macro steals the reference, hence release().
        PyTuple_SET_ITEM(constants.get(), i, entry.release());
    }
    return constants;
}

}  // namespace vstrings
