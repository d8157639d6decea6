#include "kesto/azure/blob_client.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "kesto/core/clock.hpp"
#include "kesto/core/digest.hpp"
#include "kesto/core/http_client.hpp"
#include "kesto/core/random.hpp"
#include "kesto/core/text.hpp"

namespace kesto::azure {

namespace {

// A version that the public service and the emulator both accept, and that allows bearer
// tokens.
constexpr const char* api_version = "2021-08-06";
constexpr std::size_t max_blocks = 50000;

bool is_loopback_url(const std::string& url) {
  std::string origin = text::ascii_lower(split_endpoint(url).first);
  std::size_t host_start = origin.find("://");
  std::string host = host_start == std::string::npos ? origin : origin.substr(host_start + 3);
  std::size_t at = host.rfind('@');
  if (at != std::string::npos) host.erase(0, at + 1);
  if (host.rfind("[::1]", 0) == 0) return true;
  host = host.substr(0, host.find(':'));
  return host == "localhost" || host == "127.0.0.1" || host.rfind("127.", 0) == 0;
}

// The service's error code, kept to the characters such codes are made of, so that nothing
// else of a reply (which may quote the signed request) reaches a message.
std::string error_code(const http::Response& response) {
  std::string code = response.header("x-ms-error-code").value_or("");
  if (code.empty()) {
    std::size_t open = response.body.find("<Code>");
    std::size_t close = open == std::string::npos ? open : response.body.find("</Code>", open);
    if (close != std::string::npos) code = response.body.substr(open + 6, close - open - 6);
  }
  std::string clean;
  for (char c : code) {
    if (std::isalnum(static_cast<unsigned char>(c)) && clean.size() < 64) clean.push_back(c);
  }
  return clean;
}

[[noreturn]] void refuse(const std::string& operation, const std::string& blob, const http::Response& response) {
  std::string code = error_code(response);
  std::string what = blob.empty() ? operation : operation + " of blob '" + blob + "'";
  throw BlobServiceError("Blob service refused " + what + " with HTTP " + std::to_string(response.status) +
                             (code.empty() ? "" : " (" + code + ")"),
                         response.status, code);
}

// Splits a query text into decoded name-value pairs.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& query) {
  auto decode = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    std::string_view piece =
        std::string_view(query).substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t eq = piece.find('=');
    if (!piece.empty()) {
      out.emplace_back(decode(piece.substr(0, eq)), eq == std::string_view::npos ? "" : decode(piece.substr(eq + 1)));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The Shared Key string to sign of the blob service: the verb, the standard headers in their
// fixed order (Content-Length empty when 0), the x-ms- headers sorted, and the account, the
// path as sent and the query's decoded parameters sorted by name.
std::string blob_string_to_sign(const std::string& method, const http::Headers& headers, const std::string& account,
                                const std::string& path, const std::string& query, std::size_t body_size) {
  auto header = [&](std::string_view name) {
    for (const auto& [n, v] : headers) {
      if (text::ascii_lower(n) == name) return v;
    }
    return std::string();
  };
  std::string out = method + "\n";
  out += header("content-encoding") + "\n";
  out += header("content-language") + "\n";
  out += (body_size == 0 ? std::string() : std::to_string(body_size)) + "\n";
  out += header("content-md5") + "\n";
  out += header("content-type") + "\n";
  out += "\n";  // Date: x-ms-date is sent instead
  out += header("if-modified-since") + "\n";
  out += header("if-match") + "\n";
  out += header("if-none-match") + "\n";
  out += header("if-unmodified-since") + "\n";
  out += header("range") + "\n";
  std::vector<std::pair<std::string, std::string>> ms;
  for (const auto& [n, v] : headers) {
    std::string lower = text::ascii_lower(n);
    if (lower.rfind("x-ms-", 0) == 0) ms.emplace_back(lower, text::strip(v));
  }
  std::sort(ms.begin(), ms.end());
  for (const auto& [n, v] : ms) out += n + ":" + v + "\n";
  out += "/" + account + path;
  std::vector<std::pair<std::string, std::string>> params = query_pairs(query);
  for (auto& [n, v] : params) n = text::ascii_lower(n);
  std::sort(params.begin(), params.end());
  for (std::size_t i = 0; i < params.size();) {
    std::string values = params[i].second;
    std::size_t j = i + 1;
    for (; j < params.size() && params[j].first == params[i].first; ++j) values += "," + params[j].second;
    out += "\n" + params[i].first + ":" + values;
    i = j;
  }
  return out;
}

std::string upload_nonce() {
  return random_token(8);
}

}  // namespace

struct BlobClient::Reply {
  http::Response response;
};

BlobClient::BlobClient(std::string endpoint, std::string container, std::shared_ptr<const StorageAuth> auth,
                       BlobUploadLimits limits)
    : endpoint_(std::move(endpoint)), container_(std::move(container)), auth_(std::move(auth)), limits_(limits) {
  if (limits_.block_size == 0) limits_.block_size = 4 * 1024 * 1024;
}

BlobClient BlobClient::from_connection_string(const std::string& connection_string, const std::string& container,
                                              BlobUploadLimits limits) {
  StorageConnection connection = parse_connection_string(connection_string, "blob");
  if (container.empty()) throw ValueError("A blob container needs a name.");
  return BlobClient(connection.endpoint, container, connection.auth, limits);
}

BlobClient BlobClient::for_account_url(const std::string& account_url, const std::string& container,
                                       std::shared_ptr<TokenCredential> credential, BlobUploadLimits limits) {
  std::string url = normalised_endpoint(account_url, "The account URL");
  // A bearer token in the clear could be replayed by anyone on the way.
  if (text::ascii_lower(url).rfind("https://", 0) != 0 && !is_loopback_url(url)) {
    throw ValueError("The account URL must be an https URL to carry a bearer token.");
  }
  if (container.empty()) throw ValueError("A blob container needs a name.");
  auto auth = std::make_shared<StorageAuth>();
  auth->credential = std::move(credential);
  return BlobClient(url, container, std::move(auth), limits);
}

std::string encode_blob_path(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = name.find('/', start);
    std::string_view segment = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A dot segment would be folded away by URL normalisation and address another blob.
    if (segment == ".") {
      out += "%2E";
    } else if (segment == "..") {
      out += "%2E%2E";
    } else {
      out += http::percent_encode(segment);
    }
    if (end == std::string_view::npos) break;
    out += "/";
    start = end + 1;
  }
  return out;
}

struct BlobClient::Prepared {
  http::Request request;
};

BlobClient::Prepared BlobClient::prepare(const std::string& operation, const std::string& blob,
                                         const std::string& method, const std::string& path, const std::string& query,
                                         std::string_view body,
                                         const std::vector<std::pair<std::string, std::string>>& extra_headers) const {
  auto [origin, base_path] = split_endpoint(endpoint_);
  std::string full_path = base_path + path;
  std::string full_query = query;
  bool use_key = !auth_->key.empty();
  if (!use_key && !auth_->sas.empty()) full_query = full_query.empty() ? auth_->sas : full_query + "&" + auth_->sas;

  Prepared prepared;
  http::Request& request = prepared.request;
  request.method = method;
  request.url = origin + full_path + (full_query.empty() ? "" : "?" + full_query);
  request.timeout = std::chrono::seconds(60);
  request.connect_timeout = std::chrono::seconds(15);
  request.headers = {{"x-ms-date", http_date()}, {"x-ms-version", api_version}};
  for (const auto& h : extra_headers) request.headers.push_back(h);
  try {
    if (use_key) {
      request.headers.emplace_back(
          "Authorization", shared_key_authorization(*auth_, blob_string_to_sign(method, request.headers, auth_->account,
                                                                                full_path, query, body.size())));
    } else if (auth_->sas.empty() && auth_->credential) {
      request.headers.emplace_back("Authorization", "Bearer " + auth_->credential->get_token(STORAGE_SCOPE).token);
    }
  } catch (const Error& e) {
    std::string what = blob.empty() ? operation : operation + " of blob '" + blob + "'";
    throw BlobServiceError("Blob request " + what + " failed: " + e.what(), 0, "");
  }
  request.body = std::string(body);
  return prepared;
}

BlobClient::Reply BlobClient::call(const std::string& operation, const std::string& blob, const std::string& method,
                                   const std::string& path, const std::string& query, std::string_view body,
                                   const std::vector<std::pair<std::string, std::string>>& extra_headers) const {
  Prepared prepared = prepare(operation, blob, method, path, query, body, extra_headers);
  try {
    return Reply{http::send(prepared.request)};
  } catch (const Error& e) {
    std::string what = blob.empty() ? operation : operation + " of blob '" + blob + "'";
    throw BlobServiceError("Blob request " + what + " failed: " + e.what(), 0, "");
  }
}

std::string BlobClient::blob_path(const std::string& name) const {
  return "/" + encode_blob_path(container_) + "/" + encode_blob_path(name);
}

void BlobClient::create_container() const {
  Reply reply = call("create container", "", "PUT", "/" + encode_blob_path(container_), "restype=container", "", {});
  if (reply.response.status == 201 || reply.response.status == 409) return;
  refuse("create container " + container_, "", reply.response);
}

std::optional<std::string> BlobClient::get_blob(const std::string& name) const {
  Reply reply =
      call("download", name, "GET", "/" + encode_blob_path(container_) + "/" + encode_blob_path(name), "", "", {});
  if (reply.response.status == 404) return std::nullopt;
  if (reply.response.status != 200) refuse("download", name, reply.response);
  return std::move(reply.response.body);
}

void BlobClient::delete_blob(const std::string& name) const {
  Reply reply =
      call("delete", name, "DELETE", "/" + encode_blob_path(container_) + "/" + encode_blob_path(name), "", "", {});
  if (reply.response.status == 202 || reply.response.status == 404) return;
  refuse("delete", name, reply.response);
}

void BlobClient::put_blob(const std::string& name, std::string_view data) const {
  StagedUpload upload = begin_upload(name);
  upload.write(data);
  upload.commit();
}

BlobClient::StagedUpload BlobClient::begin_upload(const std::string& name) const {
  return StagedUpload(*this, name);
}

// The nonce keeps two uploads' blocks apart.
BlobClient::StagedUpload::StagedUpload(const BlobClient& client, std::string name)
    : client_(&client), name_(std::move(name)), nonce_(upload_nonce()) {}

void BlobClient::StagedUpload::write(std::string_view data) {
  if (committed_) throw BlobServiceError("Blob upload of blob '" + name_ + "' was already committed", 0, "");
  size_ += data.size();
  const std::size_t block = client_->limits_.block_size;
  // Until the first block goes, the bytes wait: a blob that fits one Put Blob goes in one.
  const std::size_t hold = std::max(block, client_->limits_.single_put_max);
  while (!data.empty()) {
    const std::size_t limit = ids_.empty() ? hold : block;
    if (buffer_.size() >= limit) {
      stage_whole_blocks();
      continue;
    }
    const std::size_t take = std::min(data.size(), limit - buffer_.size());
    buffer_.append(data.substr(0, take));
    data.remove_prefix(take);
  }
}

void BlobClient::StagedUpload::stage_whole_blocks() {
  const std::size_t block = client_->limits_.block_size;
  std::size_t offset = 0;
  for (; buffer_.size() - offset >= block; offset += block) stage(std::string_view(buffer_).substr(offset, block));
  buffer_.erase(0, offset);
}

void BlobClient::StagedUpload::stage(std::string_view piece) {
  if (ids_.size() >= max_blocks) {
    throw BlobServiceError("Blob upload of blob '" + name_ + "' needs more than 50000 blocks", 0, "");
  }
  char index[16];
  std::snprintf(index, sizeof index, "-%06zu", ids_.size());
  std::string id = digest::base64_encode(nonce_ + index);
  Reply reply =
      client_->call("upload", name_, "PUT", client_->blob_path(name_), "comp=block&blockid=" + http::percent_encode(id),
                    piece, {{"Content-Type", "application/octet-stream"}});
  if (reply.response.status != 201) refuse("upload", name_, reply.response);
  ids_.push_back(std::move(id));
}

void BlobClient::StagedUpload::commit() {
  if (committed_) return;
  const std::string path = client_->blob_path(name_);
  if (ids_.empty() && buffer_.size() <= client_->limits_.single_put_max) {
    Reply reply = client_->call("upload", name_, "PUT", path, "", buffer_,
                                {{"x-ms-blob-type", "BlockBlob"}, {"Content-Type", "application/octet-stream"}});
    if (reply.response.status != 201) refuse("upload", name_, reply.response);
  } else {
    stage_whole_blocks();
    if (!buffer_.empty()) stage(buffer_);
    // Staged blocks stay invisible until the list is committed, so a reader sees the old blob
    // until the whole new one is there.
    std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    for (const std::string& id : ids_) list += "<Latest>" + id + "</Latest>";
    list += "</BlockList>";
    Reply reply =
        client_->call("upload", name_, "PUT", path, "comp=blocklist", list, {{"Content-Type", "application/xml"}});
    if (reply.response.status != 201) refuse("upload", name_, reply.response);
  }
  buffer_.clear();
  buffer_.shrink_to_fit();
  committed_ = true;
}

bool BlobClient::download_blob(const std::string& name, const std::filesystem::path& target) const {
  Prepared prepared = prepare("download", name, "GET", blob_path(name), "", "", {});
  // A large blob takes longer than one request's usual limit.
  prepared.request.timeout = std::chrono::hours(6);
  http::Response response;
  try {
    response = http::download(prepared.request, target);
  } catch (const Error& e) {
    throw BlobServiceError("Blob request download of blob '" + name + "' failed: " + e.what(), 0, "");
  }
  if (response.status == 404) return false;
  if (response.status != 200) refuse("download", name, response);
  return true;
}

bool BlobClient::copy_blob(const std::string& from, const std::string& to) const {
  const std::string container_path = "/" + encode_blob_path(container_);
  const std::string path = container_path + "/" + encode_blob_path(to);
  // The source is named by its full URL; with a shared access signature it carries the same
  // signature, which the service accepts for a source in the same account.
  std::string source = endpoint_ + container_path + "/" + encode_blob_path(from);
  if (auth_->key.empty() && !auth_->sas.empty()) source += "?" + auth_->sas;
  Reply reply = call("copy", to, "PUT", path, "", "", {{"x-ms-copy-source", source}});
  if (reply.response.status == 404) return false;
  if (reply.response.status != 202 && reply.response.status != 201) refuse("copy", to, reply.response);
  std::string status = reply.response.header("x-ms-copy-status").value_or("success");
  // The emulator finishes a copy within the call; the service may still be copying.
  auto deadline = std::chrono::steady_clock::now() + limits_.copy_wait;
  auto pause = std::chrono::milliseconds(50);
  while (status == "pending") {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw BlobServiceError("Blob copy to blob '" + to + "' did not finish in time", 0, "");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    Reply probe = call("copy", to, "HEAD", path, "", "", {});
    if (probe.response.status != 200) refuse("copy", to, probe.response);
    status = probe.response.header("x-ms-copy-status").value_or("");
  }
  if (status != "success") {
    std::string clean;
    for (char c : status) {
      if (std::isalpha(static_cast<unsigned char>(c)) && clean.size() < 16) clean.push_back(c);
    }
    throw BlobServiceError("Blob copy to blob '" + to + "' ended " + (clean.empty() ? "unreported" : clean), 0, "");
  }
  return true;
}

}  // namespace kesto::azure
