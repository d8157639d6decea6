#pragma once

// The vocabulary of the grant map: which projects and zones a caller may reach and whether it
// has admin rights. API keys are stored only as SHA-256 digests (hash_key).

#include <array>
#include <set>
#include <string>
#include <string_view>

namespace kesto::auth {

inline constexpr const char* READ = "read";
inline constexpr const char* ADMIN = "admin";
inline constexpr std::array<std::string_view, 3> KINDS{"group", "user", "apikey"};
inline constexpr const char* WILDCARD = "*";

// One row of the grant map. `key` is a group id, a token subject, or hash_key of an API key.
struct Grant {
  std::string kind;
  std::string key;
  std::set<std::string> projects;
  std::string scope;  // only the exact text "admin" gives admin rights
  std::set<std::string> zones;
  bool enabled = true;

  friend bool operator==(const Grant&, const Grant&) = default;
};

// The resolved permissions of one caller: the union of the grants that match it.
struct Effective {
  std::set<std::string> projects;
  std::set<std::string> zones;
  bool admin = false;

  // True exactly when no project is reachable (zones and admin are not looked at).
  bool is_empty() const { return projects.empty(); }
  bool allows_project(std::string_view project) const;
  bool allows_zone(std::string_view zone) const;

  friend bool operator==(const Effective&, const Effective&) = default;
};

// The Effective that denies everything.
inline const Effective EMPTY{};

// SHA-256 of the key's UTF-8 bytes as 64 lower-case hex digits; no trimming, no salt.
std::string hash_key(std::string_view key);

// The set of the comma-separated, trimmed, non-empty pieces of a text.
std::set<std::string> csv(std::string_view value);

}  // namespace kesto::auth
