#include "kesto/core/value.hpp"

#include "kesto/core/errors.hpp"

namespace kesto {

namespace {

bool is_numeric(const Value& v) {
  return v.is_number() || v.is_boolean();
}

// Integers are compared exactly where both are integral; a float takes part by value.
bool numbers_equal(const Value& a, const Value& b) {
  auto as_float = [](const Value& v) -> double {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    return v.get<double>();
  };
  bool a_float = a.is_number_float();
  bool b_float = b.is_number_float();
  if (!a_float && !b_float) {
    // Signed and unsigned integers meet at the sign: a negative value never equals an unsigned one.
    auto split = [](const Value& v, bool& negative) -> std::uint64_t {
      negative = false;
      if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
      if (v.is_number_unsigned()) return v.get<std::uint64_t>();
      std::int64_t i = v.get<std::int64_t>();
      negative = i < 0;
      return negative ? static_cast<std::uint64_t>(-(i + 1)) + 1 : static_cast<std::uint64_t>(i);
    };
    bool a_negative = false;
    bool b_negative = false;
    std::uint64_t a_magnitude = split(a, a_negative);
    std::uint64_t b_magnitude = split(b, b_negative);
    return a_negative == b_negative && a_magnitude == b_magnitude;
  }
  return as_float(a) == as_float(b);
}

}  // namespace

bool value_equal(const Value& a, const Value& b) {
  if (is_numeric(a) && is_numeric(b)) return numbers_equal(a, b);
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (a.is_string() || b.is_string()) {
    return a.is_string() && b.is_string() && a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!value_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !value_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return false;
}

namespace {
// What a value is, in the words of the value model above.
const char* kind_of(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "no value";
    case Value::value_t::boolean:
      return "a boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "an integer";
    case Value::value_t::number_float:
      return "a floating-point number";
    case Value::value_t::string:
      return "a text";
    case Value::value_t::array:
      return "a list";
    case Value::value_t::object:
      return "a map";
    default:
      return "an unknown value";
  }
}
}  // namespace

bool is_truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return false;
    case Value::value_t::boolean:
      return v.get<bool>();
    case Value::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Value::value_t::number_float:
      return v.get<double>() != 0.0;
    case Value::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

bool value_contains(const Value& container, const Value& item) {
  if (container.is_array()) {
    for (const auto& element : container) {
      if (value_equal(element, item)) return true;
    }
    return false;
  }
  if (container.is_string()) {
    if (!item.is_string()) {
      throw TypeError(std::string("only a text can occur in a text, not ") + kind_of(item));
    }
    return container.get_ref<const std::string&>().find(item.get_ref<const std::string&>()) != std::string::npos;
  }
  if (container.is_object()) {
    if (item.is_array() || item.is_object()) {
      throw TypeError(std::string("a map's keys are texts, so ") + kind_of(item) + " cannot be one");
    }
    if (!item.is_string()) return false;
    return container.contains(item.get_ref<const std::string&>());
  }
  throw TypeError(std::string("only a list, a text or a map can contain values, not ") + kind_of(container));
}

Value map_of_distinct(std::vector<std::pair<std::string, Value>> members) {
  Value map = Value::object();
  // The map keeps its members in a vector; filling it directly skips the search for each key.
  auto& slots = static_cast<Value::object_t::Container&>(map.get_ref<Value::object_t&>());
  slots.reserve(members.size());
  for (auto& [key, value] : members) slots.emplace_back(std::move(key), std::move(value));
  return map;
}

}  // namespace kesto
