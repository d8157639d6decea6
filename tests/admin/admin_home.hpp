#pragma once

// Runs of the real kesto-admin in a throw-away installation (see IngestHomeTest): the store
// under `home`, the working directory `cwd`, and the environment in `env`.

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
    args.insert(args.begin(), program.string());
    process::RunOptions options;
    options.env = env;
    for (const auto& [name, value] : extra) (*options.env)[name] = value;
    options.cwd = cwd;
    options.input = std::move(input);
    options.timeout = std::chrono::milliseconds(120000);
    return process::run(args, options);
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
