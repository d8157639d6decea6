#pragma once

// The snapshot layer's client of one blob container. Every operation blocks; nothing is shared
// between operations or threads, so each snapshot operation opens its own container.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kesto/core/errors.hpp"
#include "kesto/snapshots/snapshot_config.hpp"

namespace kesto::snapshots {

// A blob operation failed for another reason than a missing blob. Its text carries the
// operation, the blob name, the HTTP status and the service's error code, never a key, a
// signature, a token or a connection string.
KESTO_ERROR_KIND(BlobError, RuntimeError);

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
  // Removes the blob; a blob that does not exist is no error. Throws BlobError.
  virtual void remove(const std::string& name) = 0;
};

// The container of `config`: from its connection string when set, else from its account URL
// with the default Azure credential chain; creates the container, ignoring every error of that
// call. Throws ValueError "Snapshots enabled but neither KESTO_SNAPSHOT_CONNECTION_STRING nor
// KESTO_SNAPSHOT_ACCOUNT_URL is set." when neither is set.
std::unique_ptr<BlobContainer> open_container(const SnapshotConfig& config);

}  // namespace kesto::snapshots
