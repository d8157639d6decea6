#include "kesto/azure/credential.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "kesto/core/clock.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/http_client.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/process.hpp"
#include "kesto/core/text.hpp"

namespace kesto::azure {

namespace {

// The source is not configured here; the chain goes on to the next one.
struct Unavailable {};

std::string env(const char* name) {
  return env_trimmed(name).value_or("");
}

std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += http::percent_encode(name) + "=" + http::percent_encode(value);
  }
  return body;
}

// "https://storage.azure.com/.default" -> "https://storage.azure.com": managed identity
// endpoints and the command line take a resource, not a scope.
std::string resource_of(const std::string& scope) {
  const std::string suffix = "/.default";
  if (scope.size() > suffix.size() && scope.compare(scope.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return scope.substr(0, scope.size() - suffix.size());
  }
  return scope;
}

// Whether an http URL names this machine: localhost, [::1] or an address in 127.0.0.0/8.
bool is_loopback_url(const std::string& url) {
  const std::string scheme = "http://";
  if (text::ascii_lower(url.substr(0, scheme.size())) != scheme) return false;
  std::string rest = url.substr(scheme.size());
  if (rest.rfind("[::1]", 0) == 0) return rest.size() == 5 || rest[5] == ':' || rest[5] == '/';
  std::string host = rest.substr(0, rest.find_first_of(":/"));
  if (text::ascii_lower(host) == "localhost") return true;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3 && host.rfind("127.", 0) == 0;
}

double number_or_text(const Value& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      return std::stod(v.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return 0;
}

// The token of a token endpoint's JSON answer: "access_token" with "expires_on" (seconds
// since the epoch) or "expires_in" (seconds from now).
BearerToken token_from_answer(const http::Response& response, const std::string& source) {
  Value doc;
  try {
    doc = json::parse(response.body, 16);
  } catch (const std::exception&) {
  }
  if (!response.ok()) {
    std::string code = doc.is_object() && doc.contains("error") && doc["error"].is_string()
                           ? " (" + doc["error"].get<std::string>() + ")"
                           : std::string();
    throw CredentialError(source + ": the token endpoint answered HTTP " + std::to_string(response.status) + code);
  }
  if (!doc.is_object() || !doc.contains("access_token") || !doc["access_token"].is_string()) {
    throw CredentialError(source + ": the token endpoint's answer holds no access token");
  }
  BearerToken token;
  token.token = doc["access_token"].get<std::string>();
  if (doc.contains("expires_on")) token.expires_on = number_or_text(doc["expires_on"]);
  if (token.expires_on <= 0 && doc.contains("expires_in"))
    token.expires_on = now_seconds() + number_or_text(doc["expires_in"]);
  if (token.expires_on <= 0) token.expires_on = now_seconds() + 600;
  return token;
}

std::string token_endpoint(const std::string& tenant, const std::string& source) {
  std::string authority = env("AZURE_AUTHORITY_HOST");
  if (authority.empty()) authority = "https://login.microsoftonline.com";
  if (authority.rfind("https://", 0) != 0 && !is_loopback_url(authority)) {
    throw CredentialError(source + ": AZURE_AUTHORITY_HOST must be an https URL");
  }
  while (!authority.empty() && authority.back() == '/') authority.pop_back();
  return authority + "/" + http::percent_encode(tenant) + "/oauth2/v2.0/token";
}

BearerToken client_token(const std::string& scope, std::vector<std::pair<std::string, std::string>> fields,
                         const std::string& tenant, const std::string& source) {
  fields.emplace_back("scope", scope);
  http::Request request;
  request.method = "POST";
  request.url = token_endpoint(tenant, source);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = form(fields);
  request.timeout = std::chrono::seconds(30);
  return token_from_answer(http::send(request), source);
}

BearerToken from_client_secret(const std::string& scope) {
  std::string tenant = env("AZURE_TENANT_ID");
  std::string client = env("AZURE_CLIENT_ID");
  std::string secret = env("AZURE_CLIENT_SECRET");
  if (tenant.empty() || client.empty() || secret.empty()) throw Unavailable{};
  return client_token(scope, {{"grant_type", "client_credentials"}, {"client_id", client}, {"client_secret", secret}},
                      tenant, "EnvironmentCredential");
}

BearerToken from_workload_identity(const std::string& scope) {
  std::string tenant = env("AZURE_TENANT_ID");
  std::string client = env("AZURE_CLIENT_ID");
  std::string file = env("AZURE_FEDERATED_TOKEN_FILE");
  if (tenant.empty() || client.empty() || file.empty()) throw Unavailable{};
  std::string assertion;
  try {
    assertion = text::strip(fs::read_bytes(file));
  } catch (const std::exception&) {
    throw CredentialError("WorkloadIdentityCredential: cannot read AZURE_FEDERATED_TOKEN_FILE");
  }
  return client_token(scope,
                      {{"grant_type", "client_credentials"},
                       {"client_id", client},
                       {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                       {"client_assertion", assertion}},
                      tenant, "WorkloadIdentityCredential");
}

BearerToken from_managed_identity(const std::string& scope) {
  const std::string source = "ManagedIdentityCredential";
  std::string resource = resource_of(scope);
  std::string client = env("AZURE_CLIENT_ID");
  http::Request request;
  request.timeout = std::chrono::seconds(30);
  request.headers = {{"Accept", "application/json"}};
  std::string identity_endpoint = env("IDENTITY_ENDPOINT");
  std::string identity_header = env("IDENTITY_HEADER");
  std::string msi_endpoint = env("MSI_ENDPOINT");
  std::string query = "resource=" + http::percent_encode(resource) +
                      (client.empty() ? "" : "&client_id=" + http::percent_encode(client));
  if (!identity_endpoint.empty() && !identity_header.empty()) {
    request.url = identity_endpoint + (identity_endpoint.find('?') == std::string::npos ? "?" : "&") +
                  "api-version=2019-08-01&" + query;
    request.headers.emplace_back("X-IDENTITY-HEADER", identity_header);
  } else if (!msi_endpoint.empty()) {
    std::string secret = env("MSI_SECRET");
    if (!secret.empty()) {
      request.url =
          msi_endpoint + (msi_endpoint.find('?') == std::string::npos ? "?" : "&") + "api-version=2017-09-01&" + query;
      request.headers.emplace_back("secret", secret);
    } else {
      request.method = "POST";
      request.url = msi_endpoint;
      request.headers.emplace_back("Metadata", "true");
      request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      request.body = query;
    }
  } else {
    throw Unavailable{};
  }
  return token_from_answer(http::send(request), source);
}

BearerToken from_azure_cli(const std::string& scope) {
  auto az = process::which("az");
  if (!az) throw Unavailable{};
  std::vector<std::string> argv{az->string(), "account",    "get-access-token", "--output",
                                "json",       "--resource", resource_of(scope)};
  std::string tenant = env("AZURE_TENANT_ID");
  if (!tenant.empty()) {
    argv.emplace_back("--tenant");
    argv.emplace_back(tenant);
  }
  process::RunOptions options;
  options.timeout = std::chrono::seconds(30);
  process::RunResult result;
  try {
    result = process::run(argv, options);
  } catch (const std::exception& e) {
    throw CredentialError(std::string("AzureCliCredential: ") + e.what());
  }
  if (result.exit_code != 0) {
    throw CredentialError("AzureCliCredential: az account get-access-token failed with exit code " +
                          std::to_string(result.exit_code) + " (is az login done?)");
  }
  Value doc;
  try {
    doc = json::parse(result.out, 16);
  } catch (const std::exception&) {
    throw CredentialError("AzureCliCredential: az did not answer JSON");
  }
  if (!doc.is_object() || !doc.contains("accessToken") || !doc["accessToken"].is_string()) {
    throw CredentialError("AzureCliCredential: az's answer holds no access token");
  }
  BearerToken token;
  token.token = doc["accessToken"].get<std::string>();
  if (doc.contains("expires_on")) token.expires_on = number_or_text(doc["expires_on"]);
  if (token.expires_on <= 0) token.expires_on = now_seconds() + 600;
  return token;
}

}  // namespace

BearerToken DefaultAzureCredential::get_token(const std::string& scope) {
  std::lock_guard lock(mutex_);
  auto cached = cache_.find(scope);
  if (cached != cache_.end() && cached->second.expires_on - now_seconds() > 120) return cached->second;
  const std::vector<std::function<BearerToken(const std::string&)>> chain{from_client_secret, from_workload_identity,
                                                                          from_managed_identity, from_azure_cli};
  for (const auto& source : chain) {
    try {
      BearerToken token = source(scope);
      cache_[scope] = token;
      return token;
    } catch (const Unavailable&) {
      continue;
    }
  }
  throw CredentialError(
      "DefaultAzureCredential found no credential: set AZURE_TENANT_ID with AZURE_CLIENT_ID and "
      "AZURE_CLIENT_SECRET or AZURE_FEDERATED_TOKEN_FILE, run on a platform with a managed identity, or sign in "
      "with az login");
}

}  // namespace kesto::azure
