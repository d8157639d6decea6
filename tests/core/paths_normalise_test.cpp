// Locations are compared as paths, not as texts: every spelling of one folder ("./h", "/a/./b",
// "a/../b", a trailing "/") resolves to the same location, so the store, the staging tree and
// the filters that compare paths below them agree.

#include <gtest/gtest.h>

#include "kesto/core/paths.hpp"
#include "support/test_support.hpp"

namespace kesto::paths {
namespace {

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

}  // namespace
}  // namespace kesto::paths
