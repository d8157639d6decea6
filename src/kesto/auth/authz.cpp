#include "kesto/auth/authz.hpp"

#include "kesto/core/digest.hpp"
#include "kesto/core/text.hpp"

namespace kesto::auth {

bool Effective::allows_project(std::string_view project) const {
  return projects.count(WILDCARD) > 0 || projects.count(std::string(project)) > 0;
}

bool Effective::allows_zone(std::string_view zone) const {
  return zones.count(WILDCARD) > 0 || zones.count(std::string(zone)) > 0;
}

std::string hash_key(std::string_view key) {
  return digest::sha256_hex(key);
}

std::set<std::string> csv(std::string_view value) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    std::string piece =
        text::strip(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.insert(std::move(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace kesto::auth
