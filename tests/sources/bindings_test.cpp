#include <gtest/gtest.h>

#include <functional>

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/sources/bindings.hpp"
#include "support/test_support.hpp"

namespace kesto::sources {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::read_file;
using kesto::testing::TempDir;
using kesto::testing::write_file;

SourceBinding code_binding(const std::string& project, const std::string& path) {
  SourceBinding b{project, "code"};
  b.config = Value{{"path", path}};
  b.location = "local";
  return b;
}

TEST(Binding, KeyAndDueRule) {
  SourceBinding b{"alpha", "devops"};
  EXPECT_EQ(b.key(), "alpha::devops");
  EXPECT_TRUE(b.is_due(0));  // never run
  b.last_run = 1000.0;
  b.interval = 60;
  EXPECT_FALSE(b.is_due(1059.0));
  EXPECT_TRUE(b.is_due(1060.0));  // due exactly at the interval
  b.interval = 0;
  EXPECT_FALSE(b.is_due(1e12));
  b.interval = -5;
  EXPECT_FALSE(b.is_due(1e12));
  b.interval = 60;
  b.enabled = false;
  EXPECT_FALSE(b.is_due(1e12));
}

TEST(Bindings, NoFileNoBindingsNoWrites) {
  TempDir dir;
  LogCapture capture;
  stdfs::path store = dir / "missing-store";
  EXPECT_TRUE(load_bindings(store).empty());
  EXPECT_FALSE(get_binding(store, "a", "code").has_value());
  EXPECT_FALSE(remove_binding(store, "a", "code"));
  set_last_run(store, "a", "code", 5.0);
  EXPECT_FALSE(stdfs::exists(store));
  EXPECT_TRUE(capture.records().empty());
}

TEST(Bindings, FileLayout) {
  TempDir dir;
  stdfs::path store = dir / "a/b/store";
  SourceBinding code = code_binding("alpha", "/src/caf\xc3\xa9");
  put_binding(store, code);
  SourceBinding devops{"alpha", "devops"};
  devops.config = Value{{"root_id", 42}, {"org", "https://dev.example/org"}, {"project", "P"}};
  devops.last_run = 1700000000.0;
  put_binding(store, devops);
  EXPECT_EQ(read_file(store / "sources.json"),
            "{\n"
            "  \"alpha::code\": {\n"
            "    \"config\": {\n"
            "      \"path\": \"/src/caf\\u00e9\"\n"
            "    },\n"
            "    \"enabled\": true,\n"
            "    \"interval\": 3600,\n"
            "    \"kind\": \"code\",\n"
            "    \"last_run\": null,\n"
            "    \"location\": \"local\",\n"
            "    \"project\": \"alpha\"\n"
            "  },\n"
            "  \"alpha::devops\": {\n"
            "    \"config\": {\n"
            "      \"org\": \"https://dev.example/org\",\n"
            "      \"project\": \"P\",\n"
            "      \"root_id\": 42\n"
            "    },\n"
            "    \"enabled\": true,\n"
            "    \"interval\": 3600,\n"
            "    \"kind\": \"devops\",\n"
            "    \"last_run\": 1700000000.0,\n"
            "    \"location\": \"cloud\",\n"
            "    \"project\": \"alpha\"\n"
            "  }\n"
            "}");
  auto loaded = get_binding(store, "alpha", "code");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->config["path"], "/src/caf\xc3\xa9");
}

TEST(Bindings, PutKeepsTheStoredLastRunUnlessGiven) {
  TempDir dir;
  SourceBinding first = code_binding("alpha", "/one");
  put_binding(dir.path(), first);
  set_last_run(dir.path(), "alpha", "code", 123.5);
  SourceBinding second = code_binding("alpha", "/two");
  second.interval = 10;
  put_binding(dir.path(), second);
  EXPECT_EQ(second.last_run, 123.5);  // written into the caller's record too
  auto stored = get_binding(dir.path(), "alpha", "code");
  EXPECT_EQ(stored->last_run, 123.5);
  EXPECT_EQ(stored->interval, 10);
  EXPECT_EQ(stored->config["path"], "/two");
  SourceBinding third = code_binding("alpha", "/three");
  third.last_run = 999.0;
  put_binding(dir.path(), third);
  EXPECT_EQ(get_binding(dir.path(), "alpha", "code")->last_run, 999.0);
  EXPECT_EQ(load_bindings(dir.path()).size(), 1u);
}

TEST(Bindings, RemovingTheLastLeavesAnEmptyObject) {
  TempDir dir;
  SourceBinding b = code_binding("alpha", "/x");
  put_binding(dir.path(), b);
  EXPECT_TRUE(remove_binding(dir.path(), "alpha", "code"));
  EXPECT_EQ(read_file(dir / "sources.json"), "{}");
  EXPECT_FALSE(remove_binding(dir.path(), "alpha", "code"));
}

TEST(Bindings, UnreadableFilesWarnAndRefuseChanges) {
  for (std::string content : {"", "{not json", "[1, 2]", "{\"a::code\": {\"project\": \"a\", \"kind\": \"co"}) {
    TempDir dir;
    stdfs::path file = dir / "sources.json";
    write_file(file, content);
    LogCapture capture;
    EXPECT_TRUE(load_bindings(dir.path()).empty());
    EXPECT_TRUE(capture.contains("sources.json unreadable at " + file.string() + " \u2014 treating as empty"))
        << content;
    // Every change is refused and names the file; the file keeps its content.
    SourceBinding b = code_binding("alpha", "/x");
    std::vector<std::function<void()>> changes{
        [&] { put_binding(dir.path(), b); },
        [&] { remove_binding(dir.path(), "alpha", "code"); },
        [&] { set_last_run(dir.path(), "alpha", "code", 1.0); },
    };
    for (const auto& change : changes) {
      try {
        change();
        ADD_FAILURE() << "a change of an unreadable store was accepted: " << content;
      } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "bindings not changed: " + file.string() +
                                             " is unreadable and was left untouched; repair or remove it first");
      }
      EXPECT_EQ(read_file(file), content);
    }
    EXPECT_FALSE(b.last_run.has_value());
    EXPECT_FALSE(stdfs::exists(dir / "sources.json.unreadable"));
  }
  TempDir dir;
  write_file(dir / "sources.json", "{}");
  LogCapture capture;
  EXPECT_TRUE(load_bindings(dir.path()).empty());
  EXPECT_TRUE(capture.records().empty());
}

TEST(Bindings, AFolderInPlaceOfTheFileIsUnreadable) {
  TempDir dir;
  stdfs::create_directories(dir / "sources.json");
  LogCapture capture;
  EXPECT_TRUE(load_bindings(dir.path()).empty());
  EXPECT_EQ(capture.records().size(), 1u);
  SourceBinding b = code_binding("alpha", "/x");
  EXPECT_THROW(put_binding(dir.path(), b), RuntimeError);
  EXPECT_TRUE(stdfs::is_directory(dir / "sources.json"));
}

TEST(Bindings, DefaultsAndRecordsThatDoNotFit) {
  TempDir dir;
  write_file(dir / "sources.json", R"({
    "a::code": {"project": "a", "kind": "code"},
    "b::code": {"project": "b", "kind": "code", "extra": 1},
    "c::code": {"kind": "code"},
    "d::code": 5,
    "e::code": {"project": "e", "kind": "code", "interval": "often"},
    "stale-key": {"project": "f", "kind": "devops", "last_run": 7}
  })");
  auto all = load_bindings(dir.path());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].project, "a");
  EXPECT_TRUE(all[0].config.is_object() && all[0].config.empty());
  EXPECT_EQ(all[0].interval, 3600);
  EXPECT_TRUE(all[0].enabled);
  EXPECT_EQ(all[0].location, "cloud");
  EXPECT_FALSE(all[0].last_run.has_value());
  // A record under a foreign member name is found under its own key, and rewritten there.
  EXPECT_EQ(get_binding(dir.path(), "f", "devops")->last_run, 7.0);
  set_last_run(dir.path(), "f", "devops", 8.0);
  std::string text = read_file(dir / "sources.json");
  EXPECT_NE(text.find("\"f::devops\""), std::string::npos);
  EXPECT_EQ(text.find("stale-key"), std::string::npos);
}

TEST(Bindings, DuplicatesResolveToTheLaterRecord) {
  TempDir dir;
  write_file(dir / "sources.json", R"({
    "x": {"project": "a", "kind": "code", "interval": 1},
    "y": {"project": "a", "kind": "code", "interval": 2}
  })");
  EXPECT_EQ(load_bindings(dir.path()).size(), 2u);
  EXPECT_EQ(get_binding(dir.path(), "a", "code")->interval, 2);
  set_last_run(dir.path(), "a", "code", 1.0);
  auto after = load_bindings(dir.path());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].interval, 2);
}

}  // namespace
}  // namespace kesto::sources
