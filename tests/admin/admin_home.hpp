#pragma once

// Runs of the real kesto-admin in a throw-away installation (see IngestHomeTest): the store
// under `home`, the working directory `cwd`, and the environment in `env`.

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "kesto/core/json.hpp"
#include "kesto/core/process.hpp"
#include "support/ingest_home.hpp"
#include "support/test_support.hpp"

namespace kesto::testing {

class AdminHomeTest : public IngestHomeTest {
 protected:
  // The program admin() runs.
  std::filesystem::path program = KESTO_BIN_DIR "/kesto-admin";

  // Makes admin() run a copy of kesto-admin in `folder`, whose data files are `folder`/data
  // (an empty folder the test fills).
  void use_own_data_folder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "data");
    std::error_code ec;
    std::filesystem::create_hard_link(KESTO_BIN_DIR "/kesto-admin", folder / "kesto-admin", ec);
    if (ec) std::filesystem::copy_file(KESTO_BIN_DIR "/kesto-admin", folder / "kesto-admin");
    program = folder / "kesto-admin";
  }

  process::RunResult admin(std::vector<std::string> args, const process::Environment& extra = {},
                           std::optional<std::string> input = std::nullopt) {
    return run_program(program, std::move(args), extra, std::move(input));
  }

  // Runs the program with a terminal as its standard input, output and error, types `input`
  // into it, and returns what the terminal showed (the typed input echoed) and the exit code.
  process::RunResult admin_on_terminal(std::vector<std::string> args, const std::string& input,
                                       const process::Environment& extra = {}) {
    args.insert(args.begin(), program.string());
    process::Environment vars = env;
    for (const auto& [name, value] : extra) vars[name] = value;
    std::vector<std::string> env_lines;
    for (const auto& [name, value] : vars) env_lines.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_lines) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = cwd.string();
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    process::RunResult result;
    if (pid < 0) {
      result.exit_code = -1;
      return result;
    }
    if (!input.empty() && ::write(master, input.data(), input.size()) < 0) result.err = "write failed";
    char buffer[4096];
    for (;;) {
      pollfd fd{master, POLLIN, 0};
      if (::poll(&fd, 1, 60000) <= 0) break;
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      result.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
  }

  // Writes projects.json as the registry stores it: slug -> (id, created, environments).
  struct Project {
    std::string slug;
    std::string id;
    std::string created;
    std::vector<std::string> environments;
  };
  void write_registry(const std::vector<Project>& projects) {
    Value map = Value::object();
    for (const auto& p : projects) {
      map[p.slug] = Value{{"created", p.created}, {"description", ""}, {"environments", p.environments}, {"id", p.id}};
    }
    std::filesystem::create_directories(store);
    write_file(store / "projects.json", json::dump(Value{{"projects", map}, {"version", 1}}, json::state_file_style()));
  }
};

}  // namespace kesto::testing
