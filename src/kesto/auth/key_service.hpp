#pragma once

// The one place that makes raw API keys and writes API-key grants by key: the grant table only
// ever holds hash_key digests, and a raw key is handed to its caller once, never stored or
// logged. Also the opt-in seeding of the keys a deployment's environment lists, run once when
// a container starts. Nothing here keeps state between calls; every call runs on the caller's
// thread.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto/auth/table_store.hpp"

namespace kesto::auth {

// The fixed start of every API key the system generates.
inline constexpr const char* KEY_PREFIX = "kk_";

// A fresh API key: KEY_PREFIX and 43 URL-safe Base64 characters (no padding) of 32 bytes from
// OpenSSL's cryptographically secure generator. Throws RuntimeError when the generator fails.
std::string new_key();

// The grant table for management: none, silently, when neither a connection string nor an
// account URL is configured (KESTO_AUTHZ_ENABLED is not looked at); none after the WARNING
// "authz store unavailable: %s" on "kesto.authz_service" when the store cannot be built.
std::unique_ptr<TableAuthzStore> open_store();

// Upserts the enabled "apikey" grant of hash_key(raw_key) (the key taken unchanged) with the
// texts as given; returns the hash. Errors of the store reach the caller.
std::string register_key(const TableAuthzStore& store, const std::string& raw_key, const std::string& projects,
                         const std::string& scope, const std::string& zones = "*", const std::string& label = "",
                         const std::string& by = "kesto");

// Registers the key (by "bootstrap", zones "*") only when its hash has no row: true when it
// wrote one. An existing row, whatever its projects, scope or enabled flag, is never changed.
// Only the service's answer that the row does not exist counts as absent: any other failure of
// the read throws, so an unreachable table never re-enables or widens a key.
bool seed_key_if_absent(const TableAuthzStore& store, const std::string& raw_key, const std::string& projects,
                        const std::string& scope, const std::string& label = "");

// Every grant of the store, as load_all gives them.
std::vector<Grant> list_grants(TableAuthzStore& store);

// Deletes the row (kind, key). Errors of the store reach the caller.
void revoke(const TableAuthzStore& store, const std::string& kind, const std::string& key);

// The keys of an environment list: commas and runs of white space separate equally; empty
// pieces are dropped; order and repeats stay. None gives the empty list.
std::vector<std::string> parse_key_list(const std::optional<std::string>& value);

// Opt-in seeding of KESTO_ADMIN_API_KEYS (admin on "*", "bootstrap-admin") and then
// KESTO_API_KEYS (read on KESTO_AUTOSEED_USER_PROJECTS, trimmed, "*" when unset or blank,
// "bootstrap-user"), each key only when it has no grant yet. Returns {"admin": n, "user": m},
// the grants this run created. Not opted in by KESTO_AUTHZ_AUTOSEED: zeros, no log line, no
// table access. No store: the INFO line "authz autoseed skipped: no Table backend configured."
// and zeros. Any error while seeding reaches the caller; grants written before it stay.
std::map<std::string, int> autoseed_from_env();

}  // namespace kesto::auth
