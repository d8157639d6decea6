// The store directory as code with a settings record (Settings::persist_dir) and code without one
// (paths::persist_dir: snapshots, the ingest's --persist-dir guard) see it: for every way the
// location can be written they name the same folder.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kesto/core/config.hpp"
#include "kesto/core/paths.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::IsolatedHomeTest;
using testing::ScopedEnv;
using testing::write_file;

class StoreLocation : public IsolatedHomeTest {
 protected:
  stdfs::path home_env() const { return user.path() / ".kesto/.env"; }
  stdfs::path cwd_env() const { return work.path() / ".env"; }
};

TEST_F(StoreLocation, SettingsAndLayoutAgreeOnEverySpelling) {
  struct Case {
    std::string name;
    std::optional<std::string> home_file;                        // <home>/.env
    std::optional<std::string> cwd_file;                         // ./.env
    std::vector<std::pair<std::string, std::string>> variables;  // process environment
    std::string expected;                                        // relative to the user's home
  };
  const std::vector<Case> cases{
      {"blank line in ./.env falls back to <home>/.env",
       "KESTO_PERSIST_DIR=/srv/kesto-store\n",
       "KESTO_PERSIST_DIR=\n",
       {},
       "/srv/kesto-store"},
      {"line of blanks in ./.env falls back to <home>/.env",
       "KESTO_PERSIST_DIR=/srv/kesto-store\n",
       "KESTO_TOP_K=5\nKESTO_PERSIST_DIR=   \n",
       {},
       "/srv/kesto-store"},
      {"blank everywhere gives the default", "KESTO_PERSIST_DIR=\n", "KESTO_PERSIST_DIR=\n", {}, "~/.kesto/data"},
      {"lower-case variable in the environment",
       std::nullopt,
       std::nullopt,
       {{"kesto_persist_dir", "/var/lib/kesto"}},
       "/var/lib/kesto"},
      {"mixed-case variable wins over the env files",
       "KESTO_PERSIST_DIR=/srv/from-home-file\n",
       "KESTO_PERSIST_DIR=/srv/from-cwd-file\n",
       {{"Kesto_Persist_Dir", "/var/lib/kesto"}},
       "/var/lib/kesto"},
      {"capitalised variable wins over a lower-case one",
       std::nullopt,
       std::nullopt,
       {{"kesto_persist_dir", "/var/lib/lower"}, {"KESTO_PERSIST_DIR", "/var/lib/upper"}},
       "/var/lib/upper"},
      {"lower-case key in ./.env", std::nullopt, "kesto_persist_dir=~/Ablage/kesto\n", {}, "~/Ablage/kesto"},
      {"blank variable falls back to the env files",
       "KESTO_PERSIST_DIR=/srv/kesto-store\n",
       std::nullopt,
       {{"KESTO_PERSIST_DIR", " "}},
       "/srv/kesto-store"},
      {"a relative value in <home>/.env names a folder of the home",
       "KESTO_PERSIST_DIR=store\n",
       std::nullopt,
       {},
       "~/.kesto/store"},
      {"./.env wins over <home>/.env",
       "KESTO_PERSIST_DIR=/srv/from-home-file\n",
       "KESTO_PERSIST_DIR=/srv/from-cwd-file\n",
       {},
       "/srv/from-cwd-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(home_env());
    stdfs::remove(cwd_env());
    if (c.home_file) write_file(home_env(), *c.home_file);
    if (c.cwd_file) write_file(cwd_env(), *c.cwd_file);
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [name, value] : c.variables) set.push_back(std::make_unique<ScopedEnv>(name, value));

    const stdfs::path expected =
        c.expected.rfind("~/", 0) == 0 ? user.path() / c.expected.substr(2) : stdfs::path(c.expected);
    EXPECT_EQ(paths::persist_dir(), expected);
    EXPECT_EQ(load_settings().persist_dir, expected.string());
  }
}

TEST_F(StoreLocation, AnExplicitValueStillWinsAndABlankOneCountsAsNone) {
  write_file(cwd_env(), "KESTO_PERSIST_DIR=/srv/from-cwd-file\n");
  EXPECT_EQ(
      Settings::build({.values = {{"persist_dir", Value("/opt/explicit")}}, .env_files = std::nullopt}).persist_dir,
      "/opt/explicit");
  EXPECT_EQ(Settings::build({.values = {{"persist_dir", Value("  ")}}, .env_files = std::nullopt}).persist_dir,
            "/srv/from-cwd-file");
}

}  // namespace
}  // namespace kesto
