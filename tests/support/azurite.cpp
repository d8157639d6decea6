#include "support/azurite.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "kesto/core/digest.hpp"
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
  // The emulator's output comes through a pipe: its line that it serves is the event, and a thread copies every line
  // into the log for failure messages.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, workdir_->path().c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawn(&child_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) child_ = 0;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  if (child_ <= 0) {
    ::close(pipe_fds[0]);
    return;
  }
  auto started = std::make_shared<std::promise<bool>>();
  std::future<bool> serving = started->get_future();
  const std::filesystem::path log_path = workdir_->path() / "azurite.log";
  reader_ = std::thread([fd = pipe_fds[0], started, log_path] {
    std::FILE* in = ::fdopen(fd, "r");
    std::FILE* out = std::fopen(log_path.c_str(), "w");
    bool told = false;
    char* line = nullptr;
    std::size_t capacity = 0;
    while (in && ::getline(&line, &capacity, in) > 0) {
      if (out) {
        std::fputs(line, out);
        std::fflush(out);
      }
      // The blob service says it "successfully listens on", the table service "successfully started on".
      if (!told && (std::strstr(line, "successfully listens on") || std::strstr(line, "successfully started on"))) {
        started->set_value(true);
        told = true;
      }
    }
    std::free(line);
    if (out) std::fclose(out);
    if (in) std::fclose(in);
    if (!told) started->set_value(false);  // it ended before it served
  });
  // A generous deadline: node loads the emulator slowly on a busy machine.
  ready_ = serving.wait_for(std::chrono::minutes(3)) == std::future_status::ready && serving.get();
}

Azurite::~Azurite() {
  if (child_ > 0) {
    ::kill(-child_, SIGTERM);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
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
