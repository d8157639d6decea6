#pragma once

// A small client of the Azure Blob Storage REST interface, bound to one container: create the
// container, download a blob whole, and upload a blob whole, replacing it only once all of it
// has arrived (one Put Blob for a small blob; staged blocks and one committed block list for a
// large one), and copy a blob to another name within the container by the service's own copy.
// Requests are signed with the account's Shared Key, carry a shared access
// signature, or carry a bearer token from a credential. Every segment of a blob name between
// "/" is percent-encoded. Error texts hold the operation, the blob name, the HTTP status and
// the service's error code only: never a key, a signature, a token or a URL query.
//
// A client holds no connection; its calls may be made from several threads at once.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto/azure/credential.hpp"
#include "kesto/azure/storage_account.hpp"
#include "kesto/core/errors.hpp"

namespace kesto::azure {

// The blob service answered an error status, or could not be reached.
class BlobServiceError : public RuntimeError {
 public:
  BlobServiceError(const std::string& message, int status, std::string code)
      : RuntimeError(message), status_(status), code_(std::move(code)) {}
  const char* kind() const noexcept override { return "BlobServiceError"; }
  // 0 when no answer came.
  int status() const { return status_; }
  // The service's error code ("BlobNotFound", "AuthorizationFailure", ...), or empty.
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

struct BlobUploadLimits {
  // A blob up to this size goes in one Put Blob.
  std::size_t single_put_max = 4 * 1024 * 1024;
  // A larger one goes in blocks of this size.
  std::size_t block_size = 4 * 1024 * 1024;
  // How long a server-side copy may stay pending before it counts as failed.
  std::chrono::milliseconds copy_wait = std::chrono::minutes(30);
};

class BlobClient {
 public:
  // A client from a storage connection string (see parse_connection_string: BlobEndpoint, or
  // AccountName with DefaultEndpointsProtocol and EndpointSuffix; AccountKey or
  // SharedAccessSignature). Throws ValueError for a malformed string, a missing part or an
  // empty container name; the message never repeats the string.
  static BlobClient from_connection_string(const std::string& connection_string, const std::string& container,
                                           BlobUploadLimits limits = {});

  // A client for an account URL (such as "https://acct.blob.core.windows.net") whose requests
  // carry bearer tokens of `credential` for the storage scope. Throws ValueError for a URL that
  // is not http(s) or that carries a query or a fragment, or an empty container name.
  static BlobClient for_account_url(const std::string& account_url, const std::string& container,
                                    std::shared_ptr<TokenCredential> credential, BlobUploadLimits limits = {});

  const std::string& container() const { return container_; }

  // Creates the container. 201 and 409 (it exists) are success; other answers throw
  // BlobServiceError.
  void create_container() const;
  // The blob's whole content; none when the service answers 404. Every other failure throws
  // BlobServiceError (an error status, no connection, a credential that gives no token).
  std::optional<std::string> get_blob(const std::string& name) const;
  // Stores `data` as the blob's whole content, overwriting it. Throws BlobServiceError; the
  // old content stays until the upload is complete.
  void put_blob(const std::string& name, std::string_view data) const;
  // Deletes the blob; one that does not exist (404) is no error. Throws BlobServiceError.
  void delete_blob(const std::string& name) const;
  // Makes `to` a copy of `from` by the service's own copy (Copy Blob, no byte passes through
  // this process), overwriting it, and returns once the service reports the copy finished,
  // polling the destination while it reports "pending". False, with nothing changed, when the
  // service answers 404 (no such source). Throws BlobServiceError for any other refusal, a copy
  // the service reports "failed" or "aborted", or one still pending after `copy_wait`.
  bool copy_blob(const std::string& from, const std::string& to) const;
  // Streams the blob's content into the file `target` (replacing it, creating its parent
  // folders); false, with the file untouched, when the service answers 404. Throws
  // BlobServiceError for every other failure (a file that cannot be written included).
  bool download_blob(const std::string& name, const std::filesystem::path& target) const;

  // An upload of one blob whose content arrives in pieces: every full block is staged as it
  // fills, so no more than one block is held; commit() makes the staged blocks, in the order
  // written, the blob's whole content in one step (one Put Blob instead when all of it fits
  // one). Until commit() returns the blob keeps its old content, so an upload that fails or is
  // abandoned changes nothing anyone can read. Throws BlobServiceError.
  class StagedUpload {
   public:
    void write(std::string_view data);
    void commit();
    std::size_t size() const { return size_; }

   private:
    friend class BlobClient;
    StagedUpload(const BlobClient& client, std::string name);
    void stage_whole_blocks();
    void stage(std::string_view piece);
    const BlobClient* client_;
    std::string name_;
    std::string nonce_;
    std::string buffer_;
    std::vector<std::string> ids_;
    std::size_t size_ = 0;
    bool committed_ = false;
  };
  StagedUpload begin_upload(const std::string& name) const;

 private:
  struct Reply;
  BlobClient(std::string endpoint, std::string container, std::shared_ptr<const StorageAuth> auth,
             BlobUploadLimits limits);
  struct Prepared;
  Prepared prepare(const std::string& operation, const std::string& blob, const std::string& method,
                   const std::string& path, const std::string& query, std::string_view body,
                   const std::vector<std::pair<std::string, std::string>>& extra_headers) const;
  std::string blob_path(const std::string& name) const;
  Reply call(const std::string& operation, const std::string& blob, const std::string& method, const std::string& path,
             const std::string& query, std::string_view body,
             const std::vector<std::pair<std::string, std::string>>& extra_headers) const;

  std::string endpoint_;
  std::string container_;
  std::shared_ptr<const StorageAuth> auth_;
  BlobUploadLimits limits_;
};

// The URL path form of a blob name: each segment between "/" percent-encoded, the "/" kept.
std::string encode_blob_path(std::string_view name);

}  // namespace kesto::azure
