#include "kesto/mcp/context.hpp"

#include <algorithm>
#include <cctype>

namespace kesto::mcp {

namespace {

thread_local const RequestContext* installed_context = nullptr;

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

const RequestContext* current_request() {
  return installed_context;
}

ScopedRequestContext::ScopedRequestContext(const RequestContext& context) : previous_(installed_context) {
  installed_context = &context;
}

ScopedRequestContext::~ScopedRequestContext() {
  installed_context = previous_;
}

}  // namespace kesto::mcp
