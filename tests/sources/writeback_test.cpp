#include <gtest/gtest.h>

#include "kesto/core/errors.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/sources/writeback.hpp"
#include "support/test_support.hpp"

namespace kesto::sources::writeback {
namespace {

using kesto::testing::message_of;

namespace stdfs = std::filesystem;
using kesto::testing::read_file;
using kesto::testing::TempDir;
using kesto::testing::write_file;

Value record(const std::string& id, const std::string& body = "text") {
  return build_record(id, std::nullopt, body, std::nullopt, std::nullopt);
}

TEST(BuildRecord, IdRule) {
  for (const std::string& bad :
       std::vector<std::string>{"has blank", "", "id\n", std::string(65, 'a'), "a/b", "caf\xc3\xa9"}) {
    EXPECT_EQ(message_of([&] { record(bad); }), "invalid id " + quote(bad) + ": must match ^[A-Za-z0-9._-]{1,64}$");
  }
  EXPECT_EQ(message_of([] { build_record(std::nullopt, std::nullopt, "x", std::nullopt, std::nullopt); }),
            "invalid id '': must match ^[A-Za-z0-9._-]{1,64}$");
  for (const std::string& ok : std::vector<std::string>{std::string(64, 'a'), "..", "ADR-12.v2_x"})
    EXPECT_NO_THROW(record(ok)) << ok;
}

TEST(BuildRecord, BodyAndDefaults) {
  EXPECT_EQ(message_of([] { record("a", " \n\t "); }), "body must be non-empty");
  EXPECT_EQ(message_of([] { build_record("a", std::nullopt, std::nullopt, std::nullopt, std::nullopt); }),
            "body must be non-empty");
  Value r = record("a", "  keep  ");
  EXPECT_EQ(r["body"], "  keep  ");
  EXPECT_EQ(r["title"], "");
  EXPECT_TRUE(r["metadata"].is_object() && r["metadata"].empty());
  EXPECT_EQ(r["provenance"]["source"], "agent");
  EXPECT_EQ(r["provenance"]["author"], "unknown");
  EXPECT_EQ(build_record("a", "t", "b", "", std::nullopt)["provenance"]["author"], "unknown");
  std::string stamp = r["provenance"]["recorded_at"];
  EXPECT_EQ(stamp.size(), 20u);
  Value meta{{"k", 1}};
  Value with_meta = build_record("a", "t", "b", "bot", meta);
  meta["k"] = 2;
  EXPECT_EQ(with_meta["metadata"]["k"], 1);
}

TEST(WritebackTarget, EachWritebackAxisStoresIntoOneAxis) {
  struct Case {
    const char* name;
    std::optional<Axis> target;
  };
  for (const Case& c : {Case{"specs", Axis::specs}, Case{"bug_memory", Axis::bugs}, Case{"devops", Axis::devops},
                        Case{"bugs", std::nullopt}, Case{"code", std::nullopt}, Case{"Bug_Memory", std::nullopt},
                        Case{"", std::nullopt}}) {
    EXPECT_EQ(writeback_target(c.name), c.target) << c.name;
  }
  for (std::string_view name : WRITEBACK_AXES) EXPECT_TRUE(writeback_target(name).has_value()) << name;
}

TEST(WritePending, FileLayoutAndAxes) {
  TempDir dir;
  Value r = build_record("WB-1", "Caf\xc3\xa9 notes", "body", "bot", Value{{"tags", Value::array({"a"})}});
  r["provenance"]["recorded_at"] = "2025-03-01T09:30:00Z";
  stdfs::path path = write_pending(dir.path(), "bug_memory", r);
  EXPECT_EQ(path, dir / "write_back/pending/bug_memory/WB-1.json");
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"id\": \"WB-1\",\n"
            "  \"title\": \"Caf\xc3\xa9 notes\",\n"
            "  \"body\": \"body\",\n"
            "  \"metadata\": {\n"
            "    \"tags\": [\n"
            "      \"a\"\n"
            "    ]\n"
            "  },\n"
            "  \"provenance\": {\n"
            "    \"source\": \"agent\",\n"
            "    \"author\": \"bot\",\n"
            "    \"recorded_at\": \"2025-03-01T09:30:00Z\"\n"
            "  }\n"
            "}");
  for (const char* axis : {"bugs", "code"}) {
    EXPECT_EQ(message_of([&] { write_pending(dir.path(), axis, r); }),
              "axis '" + std::string(axis) + "' must be one of ('specs', 'bug_memory', 'devops')");
  }
  EXPECT_THROW(write_pending(dir.path(), "specs", Value{{"title", "x"}}), KeyError);
}

TEST(WritePending, IdsThatWouldLeaveTheAxisFolderAreRefused) {
  TempDir dir;
  for (const std::string& id : {std::string("../escape"), std::string("a/b"), std::string("/abs"), std::string("")}) {
    Value r = record("ok");
    r["id"] = id;
    EXPECT_EQ(message_of([&] { write_pending(dir.path(), "specs", r); }),
              "invalid id " + quote(id) + ": must match ^[A-Za-z0-9._-]{1,64}$");
  }
  EXPECT_FALSE(stdfs::exists(dir / "write_back/pending/escape.json"));
  EXPECT_TRUE(iter_pending(dir.path(), "specs").empty());
}

TEST(WritePending, SameIdReplaces) {
  TempDir dir;
  write_pending(dir.path(), "specs", record("a", "first"));
  write_pending(dir.path(), "specs", record("a", "second"));
  auto pending = iter_pending(dir.path(), "specs");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].second["body"], "second");
}

TEST(IterPending, OrderAndLeftovers) {
  TempDir dir;
  EXPECT_TRUE(iter_pending(dir.path(), "specs").empty());
  for (const char* id : {"b", "a", "A"}) write_pending(dir.path(), "specs", record(id));
  write_file(pending_dir(dir.path(), "specs") / "c.json.tmp", "{half");
  std::vector<std::string> ids;
  for (const auto& [path, r] : iter_pending(dir.path(), "specs")) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "a", "b"}));
  write_file(pending_dir(dir.path(), "specs") / "z.json", "not json");
  EXPECT_THROW(iter_pending(dir.path(), "specs"), ValueError);
}

TEST(ArchivePromoted, MovesAndReplaces) {
  TempDir dir;
  stdfs::path first = write_pending(dir.path(), "devops", record("x", "one"));
  archive_promoted(dir.path(), "devops", first);
  EXPECT_FALSE(stdfs::exists(first));
  stdfs::path second = write_pending(dir.path(), "devops", record("x", "two"));
  archive_promoted(dir.path(), "devops", second);
  EXPECT_NE(read_file(promoted_dir(dir.path(), "devops") / "x.json").find("\"two\""), std::string::npos);
  EXPECT_THROW(archive_promoted(dir.path(), "devops", second), FileNotFoundError);
}

}  // namespace
}  // namespace kesto::sources::writeback
