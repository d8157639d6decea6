#pragma once

// What the storage service clients share: reading a storage connection string, the endpoint
// URL rules, and the ways a request is authorised (Shared Key, a shared access signature, or a
// bearer token of a credential). No error text repeats a connection string, a key, a signature
// or a token.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kesto/azure/credential.hpp"

namespace kesto::azure {

// The token scope of every storage service.
inline constexpr const char* STORAGE_SCOPE = "https://storage.azure.com/.default";

// How requests to one account are authorised: the decoded account key when `key` is set, else
// the signature's query when `sas` is set, else bearer tokens of `credential` when set.
struct StorageAuth {
  std::string account;
  std::string key;
  // Without a leading "?".
  std::string sas;
  std::shared_ptr<TokenCredential> credential;
};

struct StorageConnection {
  // Scheme, host and any path, without a trailing "/".
  std::string endpoint;
  std::shared_ptr<const StorageAuth> auth;
};

// A storage connection string ("Name=value" pairs joined by ";", names in any case) for one
// service ("table", "blob"): the service's endpoint (TableEndpoint, BlobEndpoint), or
// AccountName with DefaultEndpointsProtocol (default https) and EndpointSuffix (default
// core.windows.net), gives the endpoint; AccountKey (Base64, needs AccountName) or
// SharedAccessSignature gives the authorisation. Throws ValueError for a blank or malformed
// string or a missing part; the message never repeats the string.
StorageConnection parse_connection_string(const std::string& connection_string, std::string_view service);

// The URL trimmed and without trailing "/". Throws ValueError, naming it as `what`, for a URL
// that is not http(s) or that carries a query or a fragment.
std::string normalised_endpoint(std::string url, const char* what);

// "scheme://authority" and the path after it ("" when none).
std::pair<std::string, std::string> split_endpoint(const std::string& url);

// The Authorization value "SharedKey <account>:<Base64 HMAC-SHA256 of the text>".
std::string shared_key_authorization(const StorageAuth& auth, std::string_view string_to_sign);

}  // namespace kesto::azure
