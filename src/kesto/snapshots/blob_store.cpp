#include "kesto/snapshots/blob_store.hpp"

#include "kesto/azure/blob_client.hpp"
#include "kesto/azure/credential.hpp"

namespace kesto::snapshots {

namespace {

class AzureBlobContainer : public BlobContainer {
 public:
  explicit AzureBlobContainer(azure::BlobClient client) : client_(std::move(client)) {}

  const azure::BlobClient& client() const { return client_; }

  std::optional<std::string> get(const std::string& name) override {
    try {
      return client_.get_blob(name);
    } catch (const azure::BlobServiceError& e) {
      throw BlobError(e.what());
    }
  }

  void put(const std::string& name, std::string_view data) override {
    try {
      client_.put_blob(name, data);
    } catch (const azure::BlobServiceError& e) {
      throw BlobError(e.what());
    }
  }

  void remove(const std::string& name) override {
    try {
      client_.delete_blob(name);
    } catch (const azure::BlobServiceError& e) {
      throw BlobError(e.what());
    }
  }

 private:
  azure::BlobClient client_;
};

}  // namespace

std::unique_ptr<BlobContainer> open_container(const SnapshotConfig& config) {
  std::unique_ptr<AzureBlobContainer> container;
  if (config.connection_string) {
    container = std::make_unique<AzureBlobContainer>(
        azure::BlobClient::from_connection_string(*config.connection_string, config.container));
  } else if (config.account_url) {
    container = std::make_unique<AzureBlobContainer>(azure::BlobClient::for_account_url(
        *config.account_url, config.container, std::make_shared<azure::DefaultAzureCredential>()));
  } else {
    throw ValueError(
        "Snapshots enabled but neither KESTO_SNAPSHOT_CONNECTION_STRING nor KESTO_SNAPSHOT_ACCOUNT_URL is set.");
  }
  // The container may exist already, the identity may not be allowed to create one, or the
  // service may be down: the first get or put meets the real problem.
  try {
    container->client().create_container();
  } catch (const std::exception&) {
  }
  return container;
}

}  // namespace kesto::snapshots
