#include "kesto/azure/storage_account.hpp"

#include <map>

#include "kesto/core/digest.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/text.hpp"

namespace kesto::azure {

StorageConnection parse_connection_string(const std::string& connection_string, std::string_view service) {
  std::map<std::string, std::string> parts;
  bool malformed = text::is_blank(connection_string);
  std::size_t start = 0;
  while (!malformed && start <= connection_string.size()) {
    std::size_t end = connection_string.find(';', start);
    std::string piece =
        text::strip(connection_string.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string::npos || eq == 0) {
        malformed = true;
        break;
      }
      parts[text::ascii_lower(text::strip(piece.substr(0, eq)))] = text::strip(piece.substr(eq + 1));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (malformed) throw ValueError("Connection string is either blank or malformed.");
  auto get = [&](const std::string& name) {
    auto it = parts.find(name);
    return it == parts.end() ? std::string() : it->second;
  };
  auto auth = std::make_shared<StorageAuth>();
  auth->account = get("accountname");
  std::string endpoint = get(std::string(service) + "endpoint");
  if (endpoint.empty() && !auth->account.empty()) {
    std::string protocol = get("defaultendpointsprotocol");
    std::string suffix = get("endpointsuffix");
    endpoint = (protocol.empty() ? "https" : protocol) + "://" + auth->account + "." + std::string(service) + "." +
               (suffix.empty() ? "core.windows.net" : suffix);
  }
  std::string key = get("accountkey");
  auth->sas = get("sharedaccesssignature");
  if (!auth->sas.empty() && auth->sas[0] == '?') auth->sas.erase(0, 1);
  if (endpoint.empty() || (key.empty() && auth->sas.empty()) || (!key.empty() && auth->account.empty())) {
    throw ValueError("Connection string missing required connection details.");
  }
  if (!key.empty()) {
    auto decoded = digest::base64_decode(key);
    if (!decoded || decoded->empty()) throw ValueError("Connection string holds an AccountKey that is not Base64.");
    auth->key = std::move(*decoded);
  }
  std::string what = "The connection string's " + std::string(service) + " endpoint";
  return StorageConnection{normalised_endpoint(endpoint, what.c_str()), std::move(auth)};
}

std::string normalised_endpoint(std::string url, const char* what) {
  url = text::strip(url);
  std::string lower = text::ascii_lower(url);
  if (lower.rfind("https://", 0) != 0 && lower.rfind("http://", 0) != 0) {
    throw ValueError(std::string(what) + " must be an http or https URL.");
  }
  if (url.find_first_of("?#") != std::string::npos) {
    throw ValueError(std::string(what) + " must not carry a query or a fragment.");
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::pair<std::string, std::string> split_endpoint(const std::string& url) {
  std::size_t scheme_end = url.find("://");
  std::size_t path_start = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  if (path_start == std::string::npos) return {url, ""};
  return {url.substr(0, path_start), url.substr(path_start)};
}

std::string shared_key_authorization(const StorageAuth& auth, std::string_view string_to_sign) {
  return "SharedKey " + auth.account + ":" + digest::base64_encode(digest::hmac_sha256(auth.key, string_to_sign));
}

}  // namespace kesto::azure
