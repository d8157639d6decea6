#pragma once

// The dynamic value held in metadata and attribute maps: no value (null), a boolean, an
// integer, a floating-point number, a text, a list or a map from text to values. Maps keep
// their insertion order, so a record's metadata reads back in the order it was built.
//
// Equality follows the system's rules rather than JSON's: numbers compare by numeric value
// across integer, floating-point and boolean (1 == 1.0 == true), texts only equal texts, lists
// compare element-wise in order and maps by key regardless of order.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace kesto {

using Value = nlohmann::ordered_json;

// A metadata or attribute map: a Value that is always an object.
using Metadata = Value;

// A new, empty map.
inline Metadata empty_metadata() {
  return Metadata::object();
}

// Equality of two values by the rules above. Never throws.
bool value_equal(const Value& a, const Value& b);

// A map of the given members, in their order, built in time linear in their number (adding
// members one by one searches the map for each key, n² in all). The keys must be distinct: a
// repeated key would stand twice in the map.
Value map_of_distinct(std::vector<std::pair<std::string, Value>> members);

// Truth of a value: no value, false, zero, the empty text, an empty list and an empty map are
// false; everything else is true.
bool is_truthy(const Value& v);

// Membership: whether `item` is contained in `container`.
// A list contains an item equal to one of its elements; a text contains every text that occurs
// in it as a substring; a map contains its keys (only a text can be one).
// Throws TypeError when the container is neither a list, a text nor a map, or when a text
// container is asked about a value that is not text.
bool value_contains(const Value& container, const Value& item);

}  // namespace kesto
