#pragma once

// The grant table: one entity per grant in Azure Table Storage, partition key the grant's kind
// and row key its identity, with the properties "projects", "scope", "zones", "enabled",
// "updated_by", "note" and "updated_at". This store is the only code that talks to the table;
// it keeps no cache, takes no lock and retries nothing.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto/auth/authz.hpp"
#include "kesto/auth/resolver.hpp"
#include "kesto/azure/table_client.hpp"
#include "kesto/core/value.hpp"

namespace kesto::auth {

// What put writes besides the kind and key.
struct GrantRow {
  std::string projects = "";  // project slugs joined by ",", or "*"; stored unchanged
  std::string scope = "";     // "read" or "admin"; stored unchanged
  std::string zones = "*";
  bool enabled = true;
  std::string updated_by = "";
  std::string note = "";
};

// The Grant of a stored entity: projects and zones split by csv (no zones means all zones),
// an absent or empty scope read as READ, and "enabled" true when absent, a stored boolean as
// itself, a number true unless zero, and a text false when it is empty or (trimmed, in any
// case) "false", "0", "no" or "off". Throws TypeError for "projects" or "zones" that are
// neither text nor an empty value.
Grant grant_from_entity(std::string kind, std::string key, const Value& entity);

class TableAuthzStore : public GrantSource {
 public:
  // Opens the table named by cfg.table_name: by the connection string when one is set, else by
  // the account URL (".blob." turned into ".table.") with the default credential chain. Throws
  // ValueError "authz enabled but neither KESTO_AUTHZ_CONNECTION_STRING nor
  // KESTO_AUTHZ_ACCOUNT_URL is set." without either, and the client's ValueError for a
  // malformed connection string, URL or table name. Then asks the service to create the
  // table and ignores every error of that request.
  explicit TableAuthzStore(const AuthzConfig& cfg);

  const AuthzConfig& config() const { return cfg_; }

  // Every row whose partition key is one of KINDS, in the service's order, disabled rows
  // included. Any failure of the listing or of converting a row throws.
  std::vector<Grant> load_all() override;
  // The row under (kind, key), or none: none also for any failure of the read.
  std::optional<Grant> get(const std::string& kind, const std::string& key) const;
  // The row under (kind, key), or none only when the service answers that it does not exist;
  // every other failure of the read, or of converting the row, throws.
  std::optional<Grant> fetch(const std::string& kind, const std::string& key) const;
  // Writes the row whole (insert, or merge into the existing entity, whose other properties
  // stay), stamping "updated_at" with the current UTC time. Errors reach the caller.
  void put(const std::string& kind, const std::string& key, const GrantRow& row) const;
  // Deletes the row under (kind, key); a missing row is no error. Errors reach the caller.
  void remove(const std::string& kind, const std::string& key) const;

 private:
  AuthzConfig cfg_;
  azure::TableClient table_;
};

// The resolver over the grant table when cfg (else AuthzConfig::from_env()) has the grant map
// enabled; none when it is off. Reads no row. The store's construction errors reach the
// caller.
std::shared_ptr<AuthzResolver> build_resolver(std::optional<AuthzConfig> cfg = std::nullopt);

}  // namespace kesto::auth
