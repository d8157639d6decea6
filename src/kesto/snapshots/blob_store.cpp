#include "kesto/snapshots/blob_store.hpp"

#include "kesto/azure/blob_client.hpp"
#include "kesto/azure/credential.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"

namespace kesto::snapshots {

namespace {

class BufferedWriter : public BlobWriter {
 public:
  BufferedWriter(BlobContainer& container, std::string name) : container_(container), name_(std::move(name)) {}
  void write(std::string_view data) override { data_.append(data); }
  void commit() override { container_.put(name_, data_); }

 private:
  BlobContainer& container_;
  std::string name_;
  std::string data_;
};

class StagedWriter : public BlobWriter {
 public:
  explicit StagedWriter(azure::BlobClient::StagedUpload upload) : upload_(std::move(upload)) {}
  void write(std::string_view data) override {
    try {
      upload_.write(data);
    } catch (const azure::BlobServiceError& e) {
      throw BlobError(e.what());
    }
  }
  void commit() override {
    try {
      upload_.commit();
    } catch (const azure::BlobServiceError& e) {
      throw BlobError(e.what());
    }
  }

 private:
  azure::BlobClient::StagedUpload upload_;
};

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

  std::unique_ptr<BlobWriter> upload(const std::string& name) override {
    return std::make_unique<StagedWriter>(client_.begin_upload(name));
  }

  bool download(const std::string& name, const std::filesystem::path& target) override {
    try {
      return client_.download_blob(name, target);
    } catch (const azure::BlobServiceError& e) {
      throw BlobError(e.what());
    }
  }

  bool copy(const std::string& from, const std::string& to) override {
    try {
      return client_.copy_blob(from, to);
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

std::unique_ptr<BlobWriter> BlobContainer::upload(const std::string& name) {
  return std::make_unique<BufferedWriter>(*this, name);
}

bool BlobContainer::download(const std::string& name, const std::filesystem::path& target) {
  std::optional<std::string> data = get(name);
  if (!data) return false;
  fs::atomic_write_text(target, *data, 0600);
  return true;
}

std::unique_ptr<BlobContainer> open_container(const SnapshotConfig& config) {
  return open_container_with_limits(config, azure::BlobUploadLimits{});
}

std::unique_ptr<BlobContainer> open_container_with_limits(const SnapshotConfig& config,
                                                          const azure::BlobUploadLimits& limits) {
  std::unique_ptr<AzureBlobContainer> container;
  if (config.connection_string) {
    container = std::make_unique<AzureBlobContainer>(
        azure::BlobClient::from_connection_string(*config.connection_string, config.container, limits));
  } else if (config.account_url) {
    container = std::make_unique<AzureBlobContainer>(azure::BlobClient::for_account_url(
        *config.account_url, config.container, std::make_shared<azure::DefaultAzureCredential>(), limits));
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
