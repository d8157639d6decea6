#include "kesto/embedders/embed_meta.hpp"

#include <gtest/gtest.h>

#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "support/test_support.hpp"

namespace kesto::embedders::embed_meta {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

const WantedModels kWanted{{"specs", "model-a"}, {"bugs", "model-a"}, {"devops", "model-a"}, {"code", "code-model"}};

TEST(EmbedMeta, FirstRecordingCreatesDirectoryAndFile) {
  TempDir tmp;
  const auto store = tmp / "nested/store";
  verify(store, kWanted, {.record = true});
  EXPECT_EQ(read_file(store / "embeddings.json"),
            "{\n  \"collections\": {\n    \"bugs\": \"model-a\",\n    \"code\": \"code-model\",\n"
            "    \"devops\": \"model-a\",\n    \"specs\": \"model-a\"\n  },\n  \"version\": 1\n}");
  EXPECT_EQ(path_for(store), store / FILENAME);
  EXPECT_STREQ(FILENAME, "embeddings.json");
}

TEST(EmbedMeta, SecondRecordingWithSameModelsWritesNothing) {
  TempDir tmp;
  verify(tmp.path(), kWanted, {.record = true});
  write_file(tmp / "embeddings.json", read_file(tmp / "embeddings.json") + " ");  // marker
  verify(tmp.path(), kWanted, {.record = true});
  EXPECT_EQ(read_file(tmp / "embeddings.json").back(), ' ');
}

TEST(EmbedMeta, WithoutRecordNothingIsWritten) {
  TempDir tmp;
  verify(tmp / "store", kWanted);
  EXPECT_FALSE(std::filesystem::exists(tmp / "store"));
  write_file(tmp / "embeddings.json", R"({"collections": {"specs": "model-a"}, "version": 1})");
  const std::string before = read_file(tmp / "embeddings.json");
  verify(tmp.path(), kWanted, {.record = false});
  EXPECT_EQ(read_file(tmp / "embeddings.json"), before);
}

TEST(EmbedMeta, MismatchRaisesNamingTheFirstCollectionWhateverRecordIs) {
  TempDir tmp;
  write_file(tmp / "embeddings.json", R"({"collections": {"code": "old-code", "specs": "model-A"}, "version": 1})");
  const std::string before = read_file(tmp / "embeddings.json");
  for (bool record : {false, true}) {
    try {
      verify(tmp.path(), kWanted, {.record = record});
      FAIL();
    } catch (const EmbedModelMismatchError& e) {
      EXPECT_STREQ(e.what(),
                   "Collection 'specs' was embedded with 'model-A' but 'model-a' is configured. Vectors are "
                   "model-specific: querying across models returns nonsense. Either restore the previous model, or "
                   "re-embed with `kesto-admin reindex --project <slug> --force`.");
      EXPECT_STREQ(e.kind(), "EmbedModelMismatchError");
    }
    EXPECT_EQ(read_file(tmp / "embeddings.json"), before);  // new collections not recorded either
  }
  EXPECT_THROW(verify(tmp.path(), {{"code", "new-code"}}), RuntimeError);
}

TEST(EmbedMeta, MessageQuotesNamesWithQuotes) {
  TempDir tmp;
  write_file(tmp / "embeddings.json", R"({"collections": {"it's": "a\\b", "n": 5}})");
  try {
    verify(tmp.path(), {{"it's", "c"}});
    FAIL();
  } catch (const EmbedModelMismatchError& e) {
    EXPECT_NE(std::string(e.what()).find("Collection \"it's\" was embedded with 'a\\\\b' but 'c'"), std::string::npos)
        << e.what();
  }
  try {
    verify(tmp.path(), {{"n", "c"}});
    FAIL();
  } catch (const EmbedModelMismatchError& e) {
    EXPECT_NE(std::string(e.what()).find("embedded with 5 but 'c'"), std::string::npos) << e.what();
  }
}

TEST(EmbedMeta, DamagedOrForeignFilesReadAsEmpty) {
  struct Case {
    std::string content;
    bool empty;
  };
  const std::vector<Case> cases{
      {"not json", true},          {"[1, 2]", true},
      {R"({"version": 1})", true}, {R"({"collections": [], "version": 1})", true},
      {"\xff\xfe{}", true},        {R"({"collections": {"specs": "model-a"}, "version": 2})", false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_file(tmp / "embeddings.json", c.content);
    EXPECT_EQ(load(tmp.path()).empty(), c.empty) << c.content;
    verify(tmp.path(), kWanted, {.record = true});
    const Value after = json::read_file(tmp / "embeddings.json");
    EXPECT_EQ(after["collections"].size(), 4u) << c.content;
    EXPECT_EQ(after["version"], 1);
  }
  TempDir missing;
  EXPECT_TRUE(load(missing / "none").empty());
}

TEST(EmbedMeta, NullEntryNeverMismatchesAndStaysNull) {
  TempDir tmp;
  write_file(tmp / "embeddings.json", R"({"collections": {"specs": null, "other": "kept"}, "version": 1})");
  verify(tmp.path(), kWanted, {.record = true});
  const Value after = json::read_file(tmp / "embeddings.json");
  EXPECT_TRUE(after["collections"]["specs"].is_null());
  EXPECT_EQ(after["collections"]["other"], "kept");
  EXPECT_EQ(after["collections"]["code"], "code-model");
}

TEST(EmbedMeta, NonAsciiIsEscapedAndEmptyRecordIsBraces) {
  TempDir tmp;
  verify(tmp.path(), {{"spécs", "modèle"}}, {.record = true});
  EXPECT_NE(read_file(tmp / "embeddings.json").find("\"sp\\u00e9cs\": \"mod\\u00e8le\""), std::string::npos);
  TempDir empty;
  save(empty.path(), Value::object());
  EXPECT_EQ(read_file(empty / "embeddings.json"), "{\n  \"collections\": {},\n  \"version\": 1\n}");
}

TEST(EmbedMeta, UnwritableStoreLogsAWarningAndReturns) {
  // A regular file where the store directory should be fails for every user, root included.
  TempDir tmp;
  write_file(tmp / "store", "a file where the directory should be");
  LogCapture capture;
  EXPECT_NO_THROW(verify(tmp / "store", kWanted, {.record = true}));
  const auto records = capture.from("kesto.embed_meta");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::warning);
  EXPECT_EQ(records[0].message.rfind(
                "could not record embedding metadata in " + (tmp / "store" / "embeddings.json").string() + ": ", 0),
            0u)
      << records[0].message;
}

}  // namespace
}  // namespace kesto::embedders::embed_meta
