#include "kesto/core/lifecycle.hpp"

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"

namespace kesto::lifecycle {

namespace {
std::string joined_values() {
  std::string out;
  for (std::size_t i = 0; i < LIFECYCLE_VALUES.size(); ++i) {
    if (i) out += ", ";
    out += LIFECYCLE_VALUES[i];
  }
  return out;
}
}  // namespace

bool is_canonical(std::string_view value) {
  for (auto v : LIFECYCLE_VALUES) {
    if (v == value) return true;
  }
  return false;
}

std::string normalize(const Value& raw) {
  if (raw.is_null()) return "";
  std::string folded = text::lower(text::strip(str(raw)));
  for (char& c : folded) {
    if (c == '_') c = '-';
  }
  if (folded.empty() || is_canonical(folded)) return folded;
  static const Logger logger = get_logger("kesto.lifecycle");
  logger.warning(
      "Non-canonical lifecycle value %r; accepted: %s. Storing as-is; this value won't match strict filters.", folded,
      joined_values());
  return folded;
}

std::string assert_canonical(std::string_view value) {
  if (is_canonical(value)) return std::string(value);
  throw ValueError("Invalid lifecycle filter " + quote(value) + ": must be one of " + joined_values() + ".");
}

}  // namespace kesto::lifecycle
