#pragma once

// A small client of the Azure Table Storage REST interface, bound to one table: create the
// table, list every entity (across pages), read, upsert (insert or merge) and delete one
// entity. Requests are signed with the account's Shared Key, carry a shared access signature,
// or carry a bearer token from a credential. Entities travel as JSON maps without type
// annotations. Partition and row keys are quoted and percent-encoded into the URL; a key with
// "/", "\", "#", "?" or a control character is refused before any request. Error texts never
// hold a key, a signature, a token or a URL query.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto/azure/credential.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/value.hpp"

namespace kesto::azure {

// The table service answered an error status.
class TableServiceError : public RuntimeError {
 public:
  TableServiceError(const std::string& message, int status, std::string code)
      : RuntimeError(message), status_(status), code_(std::move(code)) {}
  const char* kind() const noexcept override { return "TableServiceError"; }
  int status() const { return status_; }
  // The service's error code ("TableNotFound", ...), or empty.
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

class TableClient {
 public:
  // A client from a storage connection string ("Name=value" pairs joined by ";"):
  // TableEndpoint, or AccountName with DefaultEndpointsProtocol (default https) and
  // EndpointSuffix (default core.windows.net), give the endpoint; AccountKey (signing, needs
  // AccountName) or SharedAccessSignature gives the authorisation. Throws ValueError for a
  // malformed string, a missing part or a table name that is not 3-63 letters and digits
  // starting with a letter; the message never repeats the string.
  static TableClient from_connection_string(const std::string& connection_string, const std::string& table_name);

  // A client for an endpoint URL (such as "https://acct.table.core.windows.net") whose requests
  // carry bearer tokens of `credential` for the storage scope. Throws ValueError for a URL that
  // is not http(s), that carries a query or fragment, or a bad table name.
  static TableClient for_endpoint(const std::string& endpoint, const std::string& table_name,
                                  std::shared_ptr<TokenCredential> credential);

  const std::string& table_name() const { return table_; }

  // Creates the table; an existing table is answered TableServiceError 409 like any refusal.
  void create_table() const;
  // Every entity of the table, in the service's order, following continuation pages; `page_size`
  // asks for that many entities per page (none: the service's default).
  std::vector<Value> list_entities(std::optional<int> page_size = std::nullopt) const;
  // The entity, or none when the service answers 404. Other failures throw.
  std::optional<Value> get_entity(const std::string& partition_key, const std::string& row_key) const;
  // Inserts the entity, or merges its properties into an existing one (other properties stay).
  // The map must hold "PartitionKey" and "RowKey" as texts.
  void upsert_entity(const Value& entity) const;
  // Deletes the entity; a missing one is no error.
  void delete_entity(const std::string& partition_key, const std::string& row_key) const;

 private:
  struct Auth;
  TableClient(std::string endpoint, std::string table, std::shared_ptr<const Auth> auth);
  struct Reply;
  Reply call(const std::string& method, const std::string& resource, const std::string& query, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& extra_headers) const;

  std::string endpoint_;  // scheme, host and any path, without a trailing "/"
  std::string table_;
  std::shared_ptr<const Auth> auth_;
};

}  // namespace kesto::azure
