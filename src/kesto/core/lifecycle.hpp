#pragma once

// The canonical vocabulary of a spec's lifecycle value, and its two treatments: permissive at
// ingestion (normalize folds and keeps unknown values with a warning) and strict in filters
// (assert_canonical refuses anything but an exact canonical value). Thread safe.

#include <array>
#include <string>
#include <string_view>

#include "kesto/core/value.hpp"

namespace kesto::lifecycle {

// "proposed", "in-progress", "implemented", "superseded", "as-is", in this order.
inline constexpr std::array<std::string_view, 5> LIFECYCLE_VALUES{"proposed", "in-progress", "implemented",
                                                                  "superseded", "as-is"};

// The canonical form of a front-matter value: null gives ""; any other value is taken as its
// text (str form), trimmed, lower-cased, "_" replaced by "-". A non-empty result outside the
// vocabulary is returned as folded, with a warning on "kesto.lifecycle". Never fails.
std::string normalize(const Value& raw);

// Exact membership; no trimming or case folding.
bool is_canonical(std::string_view value);

// The value itself when canonical; ValueError "Invalid lifecycle filter '...': must be one of
// ..." otherwise.
std::string assert_canonical(std::string_view value);

}  // namespace kesto::lifecycle
