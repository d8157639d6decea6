#include "kesto/azure/table_client.hpp"

#include "kesto/azure/storage_account.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>

#include "kesto/core/clock.hpp"
#include "kesto/core/http_client.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/text.hpp"

namespace kesto::azure {

namespace {

constexpr const char* api_version = "2019-02-02";

void check_table_name(const std::string& name) {
  bool ok = name.size() >= 3 && name.size() <= 63 && std::isalpha(static_cast<unsigned char>(name[0]));
  for (char c : name) ok = ok && std::isalnum(static_cast<unsigned char>(c));
  if (!ok) {
    throw ValueError(
        "Table names must be alphanumeric, cannot begin with a number, and must be between 3 and 63 characters "
        "long.");
  }
}

// A key as the table allows it in a URL: refused characters fail here, a quote is doubled
// for the OData literal, and everything outside the unreserved set is percent-encoded.
std::string key_literal(const std::string& key) {
  for (char32_t c : text::decode(key)) {
    if (c == '/' || c == '\\' || c == '#' || c == '?' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      throw ValueError("A table key must not hold /, \\, #, ? or control characters.");
    }
  }
  std::string quoted;
  for (char c : key) {
    quoted.push_back(c);
    if (c == '\'') quoted.push_back('\'');
  }
  return "'" + http::percent_encode(quoted) + "'";
}

std::string entity_resource(const std::string& table, const std::string& pk, const std::string& rk) {
  return table + "(PartitionKey=" + key_literal(pk) + ",RowKey=" + key_literal(rk) + ")";
}

}  // namespace

struct TableClient::Auth : StorageAuth {};

struct TableClient::Reply {
  int status = 0;
  std::string body;
  http::Headers headers;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (text::ascii_lower(n) == text::ascii_lower(name)) return v;
    }
    return std::nullopt;
  }
};

TableClient::TableClient(std::string endpoint, std::string table, std::shared_ptr<const Auth> auth)
    : endpoint_(std::move(endpoint)), table_(std::move(table)), auth_(std::move(auth)) {}

TableClient TableClient::from_connection_string(const std::string& connection_string, const std::string& table_name) {
  StorageConnection connection = parse_connection_string(connection_string, "table");
  check_table_name(table_name);
  return TableClient(connection.endpoint, table_name, std::make_shared<Auth>(Auth{*connection.auth}));
}

TableClient TableClient::for_endpoint(const std::string& endpoint, const std::string& table_name,
                                      std::shared_ptr<TokenCredential> credential) {
  std::string url = normalised_endpoint(endpoint, "The account URL");
  check_table_name(table_name);
  auto auth = std::make_shared<Auth>();
  auth->credential = std::move(credential);
  return TableClient(url, table_name, std::move(auth));
}

TableClient::Reply TableClient::call(const std::string& method, const std::string& resource, const std::string& query,
                                     const std::string& body,
                                     const std::vector<std::pair<std::string, std::string>>& extra_headers) const {
  auto [origin, base_path] = split_endpoint(endpoint_);
  std::string path = base_path + "/" + resource;
  std::string full_query = query;
  if (!auth_->sas.empty()) full_query = full_query.empty() ? auth_->sas : full_query + "&" + auth_->sas;

  http::Request request;
  request.method = method;
  request.url = origin + path + (full_query.empty() ? "" : "?" + full_query);
  request.timeout = std::chrono::seconds(30);
  std::string date = http_date();
  std::string content_type = body.empty() ? "" : "application/json";
  request.headers = {{"x-ms-date", date},
                     {"x-ms-version", api_version},
                     {"Accept", "application/json;odata=nometadata"},
                     {"DataServiceVersion", "3.0;NetFx"},
                     {"MaxDataServiceVersion", "3.0;NetFx"}};
  if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
  for (const auto& h : extra_headers) request.headers.push_back(h);
  if (!auth_->key.empty()) {
    // Shared Key for the table service: verb, Content-MD5 (unused), Content-Type, date and the
    // account-prefixed path as sent.
    std::string string_to_sign = method + "\n\n" + content_type + "\n" + date + "\n/" + auth_->account + path;
    request.headers.emplace_back("Authorization", shared_key_authorization(*auth_, string_to_sign));
  } else if (auth_->credential) {
    request.headers.emplace_back("Authorization", "Bearer " + auth_->credential->get_token(STORAGE_SCOPE).token);
  }
  request.body = body;
  http::Response response = http::send(request);
  Reply reply{response.status, std::move(response.body), std::move(response.headers)};
  return reply;
}

namespace {

[[noreturn]] void refuse(const std::string& operation, const std::string& table, int status, const std::string& body) {
  std::string code;
  try {
    Value doc = json::parse(body, 16);
    if (doc.is_object()) {
      for (const char* name : {"odata.error", "error"}) {
        if (doc.contains(name) && doc[name].is_object() && doc[name].contains("code") &&
            doc[name]["code"].is_string()) {
          code = doc[name]["code"].get<std::string>();
        }
      }
    }
  } catch (const std::exception&) {
  }
  throw TableServiceError("Table service refused " + operation + " on table " + table + " with HTTP " +
                              std::to_string(status) + (code.empty() ? "" : " (" + code + ")"),
                          status, code);
}

}  // namespace

void TableClient::create_table() const {
  Reply reply = call("POST", "Tables", "", json::dump(Value{{"TableName", table_}}), {{"Prefer", "return-no-content"}});
  if (reply.status < 200 || reply.status >= 300) refuse("create table", table_, reply.status, reply.body);
}

std::vector<Value> TableClient::list_entities(std::optional<int> page_size) const {
  std::vector<Value> entities;
  std::optional<std::string> next_pk;
  std::optional<std::string> next_rk;
  while (true) {
    std::string query;
    auto add = [&](const std::string& name, const std::string& value) {
      query += (query.empty() ? "" : "&") + name + "=" + http::percent_encode(value);
    };
    if (page_size) add("$top", std::to_string(*page_size));
    if (next_pk) add("NextPartitionKey", *next_pk);
    if (next_rk) add("NextRowKey", *next_rk);
    Reply reply = call("GET", table_ + "()", query, "", {});
    if (reply.status != 200) refuse("list entities", table_, reply.status, reply.body);
    Value doc;
    try {
      doc = json::parse(reply.body, 32);
    } catch (const std::exception&) {
      throw TableServiceError(
          "Table service answered list entities on table " + table_ + " with a body that is no JSON", reply.status, "");
    }
    if (!doc.is_object() || !doc.contains("value") || !doc["value"].is_array()) {
      throw TableServiceError("Table service answered list entities on table " + table_ + " without an entity list",
                              reply.status, "");
    }
    for (auto& entity : doc["value"]) entities.push_back(std::move(entity));
    next_pk = reply.header("x-ms-continuation-NextPartitionKey");
    next_rk = reply.header("x-ms-continuation-NextRowKey");
    if (!next_pk && !next_rk) break;
  }
  return entities;
}

std::optional<Value> TableClient::get_entity(const std::string& partition_key, const std::string& row_key) const {
  Reply reply = call("GET", entity_resource(table_, partition_key, row_key), "", "", {});
  if (reply.status == 404) return std::nullopt;
  if (reply.status != 200) refuse("get entity", table_, reply.status, reply.body);
  Value doc;
  try {
    doc = json::parse(reply.body, 32);
  } catch (const std::exception&) {
    throw TableServiceError("Table service answered get entity on table " + table_ + " with a body that is no JSON",
                            reply.status, "");
  }
  if (!doc.is_object()) {
    throw TableServiceError("Table service answered get entity on table " + table_ + " without an entity", reply.status,
                            "");
  }
  return doc;
}

void TableClient::upsert_entity(const Value& entity) const {
  if (!entity.is_object() || !entity.contains("PartitionKey") || !entity["PartitionKey"].is_string() ||
      !entity.contains("RowKey") || !entity["RowKey"].is_string()) {
    throw ValueError("An entity needs PartitionKey and RowKey texts.");
  }
  std::string resource =
      entity_resource(table_, entity["PartitionKey"].get<std::string>(), entity["RowKey"].get<std::string>());
  Reply reply = call("MERGE", resource, "",
                     json::dump(entity, json::Style{.item_separator = ",", .key_separator = ":", .strict = true}), {});
  if (reply.status < 200 || reply.status >= 300) refuse("upsert entity", table_, reply.status, reply.body);
}

void TableClient::delete_entity(const std::string& partition_key, const std::string& row_key) const {
  Reply reply = call("DELETE", entity_resource(table_, partition_key, row_key), "", "", {{"If-Match", "*"}});
  if (reply.status == 404) return;
  if (reply.status < 200 || reply.status >= 300) refuse("delete entity", table_, reply.status, reply.body);
}

}  // namespace kesto::azure
