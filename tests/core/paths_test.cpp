#include <gtest/gtest.h>
#include <pwd.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kesto/core/config.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/paths.hpp"
#include "support/test_support.hpp"

namespace kesto::paths {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::IsolatedHomeTest;
using kesto::testing::read_file;
using kesto::testing::ScopedCwd;
using kesto::testing::ScopedEnv;
using kesto::testing::TempDir;
using kesto::testing::write_file;

class PathsTest : public IsolatedHomeTest {};

std::string home_of_account(const std::string& name) {
  const passwd* entry = ::getpwnam(name.c_str());
  return entry != nullptr && entry->pw_dir != nullptr ? std::string(entry->pw_dir) : std::string();
}

TEST_F(PathsTest, DefaultsUnderTheUsersHome) {
  EXPECT_EQ(kesto_home(), user.path() / ".kesto");
  EXPECT_EQ(default_persist_dir(), user.path() / ".kesto/data");
  EXPECT_EQ(persist_dir(), user.path() / ".kesto/data");
  EXPECT_EQ(staging_root(), user.path() / ".kesto/staging");
  auto [home_env, cwd_env] = env_file_chain();
  EXPECT_EQ(home_env, user.path() / ".kesto/.env");
  EXPECT_EQ(cwd_env, stdfs::path(".env"));
  EXPECT_TRUE(cwd_env.is_relative());
}

TEST_F(PathsTest, HomeVariableForms) {
  struct Case {
    std::string value;
    stdfs::path expected;
  };
  std::vector<Case> cases{{"  ~/kh  ", user.path() / "kh"},
                          {"rel", stdfs::current_path() / "rel"},
                          {"   ", user.path() / ".kesto"},
                          {"/abs/../x", "/x"}};
  for (const auto& c : cases) {
    ScopedEnv env("KESTO_HOME", c.value);
    EXPECT_EQ(kesto_home(), c.expected) << c.value;
  }
  ScopedEnv env("KESTO_HOME", "/h");
  EXPECT_EQ(env_file_chain().first, stdfs::path("/h/.env"));
}

TEST_F(PathsTest, StoreOverrideMovesOnlyTheStore) {
  ScopedEnv store("KESTO_PERSIST_DIR", "/srv/store");
  EXPECT_EQ(persist_dir(), stdfs::path("/srv/store"));
  EXPECT_EQ(default_persist_dir(), user.path() / ".kesto/data");
  EXPECT_EQ(staging_root(), user.path() / ".kesto/staging");
  ScopedEnv staging("KESTO_STAGING_DIR", "stage");
  EXPECT_EQ(staging_root(), stdfs::current_path() / "stage");
}

TEST_F(PathsTest, StoreLocationFollowsTheEnvFileChain) {
  // A store moved only in an env file is the store for everyone, not just the settings record.
  write_file(user.path() / ".kesto/.env", "KESTO_PERSIST_DIR=~/moved\n");
  EXPECT_EQ(persist_dir(), user.path() / "moved");
  write_file(work.path() / ".env", "KESTO_PERSIST_DIR=local-store\n");
  EXPECT_EQ(persist_dir(), stdfs::current_path() / "local-store");
  ScopedEnv env("KESTO_PERSIST_DIR", "/from/env");
  EXPECT_EQ(persist_dir(), stdfs::path("/from/env"));
}

TEST_F(PathsTest, LinksAreNotResolved) {
  TempDir target;
  stdfs::create_directory_symlink(target.path(), work.path() / "link");
  ScopedEnv env("KESTO_PERSIST_DIR", (work.path() / "link/store").string());
  EXPECT_EQ(persist_dir(), work.path() / "link/store");
}

TEST_F(PathsTest, StagingAxisDirCreatesNothing) {
  EXPECT_EQ(staging_axis_dir("demo-project", "specs"), user.path() / ".kesto/staging/demo-project/specs");
  EXPECT_FALSE(stdfs::exists(user.path() / ".kesto"));
}

TEST_F(PathsTest, BootstrapWritesOnceAndLogs) {
  LogCapture capture;
  stdfs::path env = user.path() / ".kesto/.env";
  stdfs::path data = user.path() / ".kesto/data";
  // Recorded relative to the home, and read back as the home's own folder.
  EXPECT_EQ(bootstrap_persist_dir(), data);
  EXPECT_EQ(read_file(env), "KESTO_PERSIST_DIR=data\n");
  EXPECT_EQ(persist_dir(), data);
  auto records = capture.from("kesto.paths");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::info);
  EXPECT_EQ(records[0].message, "Bootstrapped KESTO_PERSIST_DIR=data in " + env.string());
  capture.clear();
  EXPECT_EQ(bootstrap_persist_dir(), data);
  EXPECT_EQ(read_file(env), "KESTO_PERSIST_DIR=data\n");
  EXPECT_TRUE(capture.records().empty());
  EXPECT_FALSE(stdfs::exists(data));  // the store itself is created by the parts that write there
}

TEST_F(PathsTest, BootstrapKeepsALastLineWithoutBreak) {
  stdfs::path env = user.path() / ".kesto/.env";
  write_file(env, "FOO=1");
  bootstrap_persist_dir();
  EXPECT_EQ(read_file(env), "FOO=1\nKESTO_PERSIST_DIR=data\n");
}

TEST_F(PathsTest, BootstrapMarkerRules) {
  struct Case {
    std::string content;
    bool untouched;
  };
  std::vector<Case> cases{{"export KESTO_PERSIST_DIR=/x\n", false},
                          {"  KESTO_PERSIST_DIR=/x\n", false},
                          {"# KESTO_PERSIST_DIR=/x\n", false},
                          {"KESTO_PERSIST_DIR=\n", true},
                          {"kesto_persist_dir=/x\n", true}};  // the settings loader reads this line too
  stdfs::path env = user.path() / ".kesto/.env";
  for (const auto& c : cases) {
    write_file(env, c.content);
    bootstrap_persist_dir();
    if (c.untouched) {
      EXPECT_EQ(read_file(env), c.content);
    } else {
      EXPECT_EQ(read_file(env), c.content + "KESTO_PERSIST_DIR=data\n");
    }
  }
}

TEST_F(PathsTest, BootstrapRecordsTheDefaultNotTheOverride) {
  ScopedEnv env("KESTO_PERSIST_DIR", "/elsewhere");
  EXPECT_EQ(bootstrap_persist_dir(), stdfs::path("/elsewhere"));
  EXPECT_EQ(read_file(user.path() / ".kesto/.env"), "KESTO_PERSIST_DIR=data\n");
}

TEST_F(PathsTest, ACopiedHomeUsesItsOwnStore) {
  const stdfs::path original = user.path() / "kesto-a";
  const stdfs::path copy = user.path() / "kesto-b";
  {
    ScopedEnv home("KESTO_HOME", original.string());
    bootstrap_persist_dir();
    EXPECT_FALSE(recorded_store_outside_home());
  }
  stdfs::create_directories(copy);
  stdfs::copy_file(original / ".env", copy / ".env");
  ScopedEnv home("KESTO_HOME", copy.string());
  EXPECT_EQ(persist_dir(), copy / "data");
  EXPECT_FALSE(recorded_store_outside_home());
  // A line of an earlier version names the original's store by its absolute path: kept, and
  // told apart from the home's own.
  write_file(copy / ".env", "KESTO_PERSIST_DIR=" + (original / "data").string() + "\n");
  EXPECT_EQ(persist_dir(), original / "data");
  EXPECT_EQ(recorded_store_outside_home(), original / "data");
  write_file(copy / ".env", "KESTO_PERSIST_DIR=" + (copy / "data").string() + "\n");
  EXPECT_FALSE(recorded_store_outside_home()) << "an absolute path inside the home is the home's own store";
  // A store named by the process environment is the operator's choice, not a recorded one.
  write_file(copy / ".env", "KESTO_PERSIST_DIR=" + (original / "data").string() + "\n");
  ScopedEnv store("KESTO_PERSIST_DIR", (original / "data").string());
  EXPECT_FALSE(recorded_store_outside_home());
}

TEST_F(PathsTest, ExpandUserReplacesOnlyALeadingHomeWord) {
  const std::string home = user.path().string();
  const std::string root_home = home_of_account("root");
  struct Case {
    std::string text;
    std::optional<std::string> expanded;
  };
  const std::vector<Case> cases{
      {"~", home},
      {"~/", home + "/"},
      {"~/notes/Übersicht", home + "/notes/Übersicht"},
      {"~root", root_home},
      {"~root/specs", root_home + "/specs"},
      {"~no-such-account-4711/specs", std::nullopt},
      {"plain/~/x", "plain/~/x"},
      {"/abs/path", "/abs/path"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_user(c.text), c.expanded) << c.text;
  {
    ScopedEnv trailing("HOME", home + "//");
    EXPECT_EQ(expand_user("~/a"), home + "/a");
    EXPECT_EQ(expand_user("~"), home);
  }
  ScopedEnv root("HOME", "/");
  EXPECT_EQ(expand_user("~/a"), "/a");
  EXPECT_EQ(expand_user("~"), "/");
}

TEST_F(PathsTest, ResolveLinksFollowsLinksOfTheExistingPart) {
  TempDir dir;
  const stdfs::path real = stdfs::weakly_canonical(dir.path());
  stdfs::create_directories(real / "target" / "inner");
  stdfs::create_directory_symlink(real / "target", real / "link");
  ScopedCwd cwd(real);
  struct Case {
    stdfs::path given;
    stdfs::path resolved;
  };
  const std::vector<Case> cases{
      {"link", real / "target"},
      {"link/inner/", real / "target" / "inner"},
      {"link/../target", real / "target"},
      {"link/missing/../gone/", real / "target" / "gone"},
      {".", real},
      {real / "missing" / "deeper", real / "missing" / "deeper"},
  };
  for (const Case& c : cases) {
    std::error_code error;
    EXPECT_EQ(resolve_links(c.given, error), c.resolved) << c.given;
    EXPECT_FALSE(error) << c.given;
    EXPECT_EQ(resolve_links_or_normal(c.given), c.resolved) << c.given;
  }
  // A loop of links cannot be resolved: the error is told, and the fallback is the absolute
  // path in normal form.
  stdfs::create_directory_symlink(real / "loop", real / "loop");
  std::error_code error;
  EXPECT_EQ(resolve_links("loop/x/", error), stdfs::path());
  EXPECT_TRUE(error);
  EXPECT_EQ(resolve_links_or_normal("loop/x/"), real / "loop" / "x");
}

}  // namespace
}  // namespace kesto::paths

// Locations are compared as paths, not as texts: every spelling of one folder ("./h", "/a/./b",
// "a/../b", a trailing "/") resolves to the same location, so the store, the staging tree and
// the filters that compare paths below them agree.
namespace kesto::paths {
namespace {
namespace normalise_tests {

namespace stdfs = std::filesystem;
using kesto::testing::IsolatedHomeTest;
using kesto::testing::ScopedEnv;
using kesto::testing::TempDir;

class PathsNormaliseTest : public IsolatedHomeTest {};

TEST_F(PathsNormaliseTest, EverySpellingOfALocationResolvesToOnePath) {
  const stdfs::path cwd = stdfs::current_path();
  struct Case {
    std::string text;
    stdfs::path expected;
  };
  const std::vector<Case> cases{
      {"./h", cwd / "h"},
      {"h/", cwd / "h"},
      {"h//data", cwd / "h/data"},
      {".", cwd},
      {"./", cwd},
      {"a/../b", cwd / "b"},
      {"a/./b/../c/", cwd / "a/c"},
      {"/a/./b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a//b///", "/a/b"},
      {"/a/b/..", "/a"},
      {"/abs/../x", "/x"},
      {"/..", "/"},
      {"/", "/"},
      {"~/./kh/", user.path() / "kh"},
      {"  ~/kh/../kesto  ", user.path() / "kesto"},
  };
  for (const auto& c : cases) {
    auto got = resolve_location(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->string(), c.expected.string()) << c.text;
  }
}

TEST_F(PathsNormaliseTest, TheLayoutLocationsAreNormalised) {
  const stdfs::path cwd = stdfs::current_path();
  {
    ScopedEnv home("KESTO_HOME", "./h/");
    EXPECT_EQ(kesto_home().string(), (cwd / "h").string());
    EXPECT_EQ(default_persist_dir().string(), (cwd / "h/data").string());
    EXPECT_EQ(persist_dir().string(), (cwd / "h/data").string());
    EXPECT_EQ(staging_root().string(), (cwd / "h/staging").string());
    EXPECT_EQ(staging_axis_dir("demo-project", "specs").string(), (cwd / "h/staging/demo-project/specs").string());
    EXPECT_EQ(env_file_chain().first.string(), (cwd / "h/.env").string());
  }
  ScopedEnv staging("KESTO_STAGING_DIR", "./st/./x/..");
  EXPECT_EQ(staging_root().string(), (cwd / "st").string());
  ScopedEnv store("KESTO_PERSIST_DIR", "/srv/./store/");
  EXPECT_EQ(persist_dir().string(), "/srv/store");
}

TEST_F(PathsNormaliseTest, LinksStayAndDotDotAfterALinkIsKept) {
  // "link/.." names the parent of the link's target, which only resolving the link would tell,
  // so it is left as written; the link itself is never resolved.
  TempDir target;
  stdfs::create_directories(target.path() / "inner");
  stdfs::create_directory_symlink(target.path() / "inner", work.path() / "link");
  ScopedEnv env("KESTO_PERSIST_DIR", "./link/./store/");
  EXPECT_EQ(persist_dir().string(), (work.path() / "link/store").string());
  ScopedEnv up("KESTO_STAGING_DIR", "link/../st");
  EXPECT_EQ(staging_root().string(), (work.path() / "link/../st").string());
}

TEST(PathsNormalise, NormaliseTable) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/w/./st/p/specs", "/w/st/p/specs"},
      {"/w/st/p/specs/", "/w/st/p/specs"},
      {"/w//st", "/w/st"},
      {"/w/a/../st", "/w/st"},
      {"rel/./x/", "rel/x"},
      {"./x", "x"},
      {".", "."},
      {"", ""},
      {"../x", "../x"},
      {"a/../../x", "../x"},
      {"/", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise(in).string(), out) << in;
}

}  // namespace normalise_tests
}  // namespace
}  // namespace kesto::paths

// The store directory as code with a settings record (Settings::persist_dir) and code without one
// (paths::persist_dir: snapshots, the ingest's --persist-dir guard) see it: for every way the
// location can be written they name the same folder.
namespace kesto {
namespace {
namespace store_location_tests {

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

}  // namespace store_location_tests

TEST(BroadFolders, RootHomesAndKestosOwnFoldersAreTooBroad) {
  namespace stdfs = std::filesystem;
  using testing::ScopedEnv;
  testing::TempDir dir;
  ScopedEnv home("HOME", (dir / "user").string());
  ScopedEnv kesto("KESTO_HOME", (dir / "user" / ".kesto").string());
  ScopedEnv store("KESTO_PERSIST_DIR", (dir / "store").string());
  stdfs::create_directories(dir / "user" / ".kesto" / "staging" / "atlas" / "specs");
  stdfs::create_directories(dir / "store" / "lance");
  stdfs::create_directories(dir / "repo" / "docs");
  stdfs::create_directory_symlink("/", dir / "to-root");
  struct Case {
    stdfs::path folder;
    std::optional<std::string> reason;
  } cases[] = {
      {"/", "the root of the file system"},
      {dir / "to-root", "the root of the file system"},
      {"/home", "a home folder"},
      {"/home/someone", "a home folder"},
      {"/root", "a home folder"},
      {dir / "user", "a home folder"},
      {dir / "user" / ".", "a home folder"},
      {dir / "user" / ".kesto", "Kesto's home folder"},
      {dir / "store", "Kesto's store"},
      {dir / "store" / "lance", "Kesto's store"},
      {dir / "user" / ".kesto" / "staging" / "atlas" / "specs", std::nullopt},
      {dir / "repo" / "docs", std::nullopt},
      {dir / "repo", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(paths::broad_folder_reason(c.folder), c.reason) << c.folder;
}

}  // namespace
}  // namespace kesto
