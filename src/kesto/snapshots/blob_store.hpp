#pragma once

// The snapshot layer's client of one blob container. Every operation blocks; nothing is shared
// between operations or threads, so each snapshot operation opens its own container.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kesto/azure/blob_client.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/snapshots/snapshot_config.hpp"

namespace kesto::snapshots {

// A blob operation failed for another reason than a missing blob. Its text carries the
// operation, the blob name, the HTTP status and the service's error code, never a key, a
// signature, a token or a connection string.
KESTO_ERROR_KIND(BlobError, RuntimeError);

// An upload of one blob whose content arrives in pieces. Nothing anyone can read changes until
// commit() returns; a writer dropped without commit() leaves the blob as it was.
class BlobWriter {
 public:
  virtual ~BlobWriter() = default;
  virtual void write(std::string_view data) = 0;
  // Makes everything written the blob's whole content in one step. Throws BlobError.
  virtual void commit() = 0;
};

class BlobContainer {
 public:
  virtual ~BlobContainer() = default;
  // The whole content of the blob; none only when the service says the blob does not exist
  // (404). Every other failure throws BlobError, so that a network error is never taken for
  // an absent snapshot.
  virtual std::optional<std::string> get(const std::string& name) = 0;
  // Stores `data` as the whole content of the blob, replacing it only once all of it has
  // arrived. Throws BlobError.
  virtual void put(const std::string& name, std::string_view data) = 0;
  // Makes `to` hold what `from` holds by the service's own copy, without downloading it, and
  // returns once the copy is whole; `to` keeps its old content until then. False, with nothing
  // changed, when `from` does not exist. Throws BlobError.
  virtual bool copy(const std::string& from, const std::string& to) = 0;
  // An upload of the blob in pieces (see BlobWriter). The service's container holds no more
  // than one block of it in memory; this default keeps all of it and puts it whole on commit.
  virtual std::unique_ptr<BlobWriter> upload(const std::string& name);
  // Writes the blob's whole content into the file `target`; false, the file untouched, when
  // the blob does not exist. The service's container streams it; this default reads it whole.
  // Throws BlobError.
  virtual bool download(const std::string& name, const std::filesystem::path& target);
  // Removes the blob; a blob that does not exist is no error. Throws BlobError.
  virtual void remove(const std::string& name) = 0;
};

// The container of `config`: from its connection string when set, else from its account URL
// with the default Azure credential chain; creates the container, ignoring every error of that
// call. Throws ValueError "Snapshots enabled but neither KESTO_SNAPSHOT_CONNECTION_STRING nor
// KESTO_SNAPSHOT_ACCOUNT_URL is set." when neither is set.
std::unique_ptr<BlobContainer> open_container(const SnapshotConfig& config);
// The same, uploading in blocks of the sizes `limits` gives.
std::unique_ptr<BlobContainer> open_container_with_limits(const SnapshotConfig& config,
                                                          const azure::BlobUploadLimits& limits);

}  // namespace kesto::snapshots
