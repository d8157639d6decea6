#pragma once

// The grant map's settings and its in-memory resolver: a caller's identities (API-key hash,
// token subject, groups) become one Effective, answered from a copy of the whole grant table
// that is reread after a time-to-live. Before the first successful read the resolver fails
// closed; afterwards a failed reread keeps the last good rows.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kesto/auth/authz.hpp"
#include "kesto/core/clock.hpp"

namespace kesto::auth {

struct AuthzConfig {
  bool enabled = false;
  std::string table_name = "kestoauthz";
  std::optional<std::string> account_url = std::nullopt;
  std::optional<std::string> connection_string = std::nullopt;
  std::int64_t ttl_seconds = 60;

  // From KESTO_AUTHZ_ENABLED, _TABLE, _ACCOUNT_URL, _CONNECTION_STRING and _TTL of the process
  // environment. Never fails.
  static AuthzConfig from_env();
};

// Where grant rows come from: every row of the grant table.
class GrantSource {
 public:
  virtual ~GrantSource() = default;
  virtual std::vector<Grant> load_all() = 0;
};

class AuthzResolver {
 public:
  // `clock` times the copy's age.
  AuthzResolver(std::shared_ptr<GrantSource> store, double ttl_seconds, Clock clock = Clock::monotonic());

  // The union of the caller's enabled rows ("apikey" by hash, "user" by subject, "group" per
  // group); EMPTY when none matches. Rereads the table first when the copy is due. An error of
  // the very first read reaches the caller. Thread safe.
  Effective resolve(const std::optional<std::string>& api_key_hash, const std::optional<std::string>& subject,
                    const std::vector<std::string>& groups = {});

 private:
  using Map = std::map<std::pair<std::string, std::string>, Grant>;
  void maybe_refresh();
  void load();

  std::shared_ptr<GrantSource> store_;
  double ttl_;
  Clock clock_;
  std::mutex lock_;
  std::shared_ptr<const Map> cache_;  // published whole; readers take a reference
  std::optional<double> loaded_at_;
};

// The union of grants: all projects and zones, admin when any scope is "admin"; the wildcard
// absorbs other names; no zones means all zones. EMPTY when there are no grants.
Effective union_of(const std::vector<Grant>& grants);

// "write" for an admin grant, else "read".
std::string access_level(const Effective& eff);

// The registered projects the grant reaches, sorted, each with the grant's access level.
std::vector<std::pair<std::string, std::string>> available_projects(const Effective& eff,
                                                                    const std::vector<std::string>& all_projects);

}  // namespace kesto::auth
