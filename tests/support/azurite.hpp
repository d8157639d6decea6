#pragma once

// One Azurite service (the storage emulator from the npm test peers) on 127.0.0.1 and a free
// port, in memory, with an account and a key made for it. It stops when the object goes away.
// When node or the peers are not installed, installed() is false and nothing is started.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/test_support.hpp"

namespace kesto::testing {

class Azurite {
 public:
  enum class Service { Blob, Table };

  explicit Azurite(Service service);
  ~Azurite();
  Azurite(const Azurite&) = delete;
  Azurite& operator=(const Azurite&) = delete;

  bool installed() const { return installed_; }
  // The service said it listens on its port.
  bool ready() const { return ready_; }
  int port() const { return port_; }
  const std::string& account() const { return account_; }
  // Base64, as a connection string carries it.
  const std::string& key() const { return key_; }
  // http://127.0.0.1:<port>/<account>
  std::string endpoint() const;
  // A connection string for the service with `with_key` (the right key unless given).
  std::string connection_string(const std::string& with_key = "") const;
  // What the emulator wrote, for a failure message.
  std::string log() const;

 private:
  Service service_;
  bool installed_ = false;
  bool ready_ = false;
  int port_ = 0;
  pid_t child_ = 0;
  std::string account_;
  std::string key_;
  std::unique_ptr<TempDir> workdir_;
  std::thread reader_;  // copies the emulator's output into the log
};

// A fixture on `Base` with one Azurite `kService` for its whole suite, started before the first
// test and stopped after the last. A test is skipped when the npm test peers are not installed
// and fails when the emulator did not start. A fixture with a SetUp of its own calls this SetUp
// first and goes on only when `!azurite_missing()`.
template <Azurite::Service kService, class Base = ::testing::Test>
class AzuriteSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    Base::SetUpTestSuite();
    service = new Azurite(kService);
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
    Base::TearDownTestSuite();
  }
  void SetUp() override {
    if (!service->installed()) GTEST_SKIP() << "the npm test peers (Azurite) are not installed";
    ASSERT_TRUE(service->ready()) << "Azurite did not start: " << service->log();
    Base::SetUp();
  }
  bool azurite_missing() const { return this->IsSkipped() || this->HasFatalFailure(); }

  static inline Azurite* service = nullptr;
};

// A fresh random lower-case hexadecimal text of 2 * `bytes` digits.
std::string random_hex(std::size_t bytes);

}  // namespace kesto::testing
