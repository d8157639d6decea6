#include "support/azurite.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "kesto/core/digest.hpp"
#include "kesto/core/http_client.hpp"
#include "kesto/core/process.hpp"
#include "kesto/core/random.hpp"
#include "support/loopback_server.hpp"

extern char** environ;

namespace kesto::testing {

std::string random_hex(std::size_t bytes) {
  return random_token(bytes);
}

Azurite::Azurite(Service service) : service_(service) {
  const char* folder = service == Service::Blob ? "blob" : "table";
  std::filesystem::path main = std::filesystem::path(KESTO_TEST_FIXTURES) / ".." / "peers" / "node_modules" /
                               "azurite" / "dist" / "src" / folder / "main.js";
  auto node = process::which("node");
  if (!std::filesystem::exists(main) || !node) return;
  installed_ = true;
  workdir_ = std::make_unique<TempDir>();
  account_ = "kt" + random_hex(6);
  key_ = digest::base64_encode(random_bytes(32));
  port_ = closed_loopback_port();
  std::string host_flag = service == Service::Blob ? "--blobHost" : "--tableHost";
  std::string port_flag = service == Service::Blob ? "--blobPort" : "--tablePort";
  std::vector<std::string> args{
      node->string(),        main.string(),           host_flag,           "127.0.0.1", port_flag,
      std::to_string(port_), "--inMemoryPersistence", "--disableTelemetry"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).rfind("AZURITE_ACCOUNTS=", 0) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("AZURITE_ACCOUNTS=" + account_ + ":" + key_);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log_path = (workdir_->path() / "azurite.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, workdir_->path().c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawn(&child_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) child_ = 0;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int i = 0; child_ > 0 && i < 300; ++i) {
    int status = 0;
    if (::waitpid(child_, &status, WNOHANG) == child_) {
      child_ = 0;
      break;
    }
    try {
      http::Request probe;
      probe.url = "http://127.0.0.1:" + std::to_string(port_) + "/";
      probe.timeout = std::chrono::milliseconds(500);
      http::send(probe);
      ready_ = true;
      break;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

Azurite::~Azurite() {
  if (child_ > 0) {
    ::kill(-child_, SIGTERM);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
}

std::string Azurite::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + account_;
}

std::string Azurite::connection_string(const std::string& with_key) const {
  std::string name = service_ == Service::Blob ? "BlobEndpoint" : "TableEndpoint";
  return "DefaultEndpointsProtocol=http;AccountName=" + account_ +
         ";AccountKey=" + (with_key.empty() ? key_ : with_key) + ";" + name + "=" + endpoint() + ";";
}

std::string Azurite::log() const {
  if (!workdir_) return "";
  try {
    return read_file(workdir_->path() / "azurite.log");
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace kesto::testing
