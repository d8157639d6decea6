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

// The model record after writes: a collection's model is noted once vectors exist, an entry of a
// collection without vectors never blocks another model, and a local model folder is one model
// however its path is spelled.
namespace kesto::embedders::embed_meta {
namespace {
namespace written_tests {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::write_file;

class EmbedMetaWritten : public testing::IsolatedHomeTest {
 protected:
  stdfs::path store = work.path() / "store";
  stdfs::path model = work.path() / "models" / "mini";

  void SetUp() override {
    write_file(model / "model.onnx", "onnx");
    write_file(model / "tokenizer.json", "{}");
  }
};

TEST_F(EmbedMetaWritten, LocalFoldersAreNamedByTheirAbsolutePath) {
  struct Case {
    std::string name;
    std::string identity;
  };
  const std::string absolute = model.string();
  const std::vector<Case> cases{
      {"models/mini", absolute},
      {"./models/mini/", absolute},
      {"models/../models/mini", absolute},
      {absolute, absolute},
      {"/nowhere/gone-model", "/nowhere/gone-model"},
      {"sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2",
       "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2"},
  };
  for (const Case& c : cases) EXPECT_EQ(model_identity(c.name), c.identity) << c.name;

  EXPECT_TRUE(same_model("models/mini", absolute)) << "a record of an earlier version";
  EXPECT_TRUE(same_model(absolute, "./models/mini"));
  EXPECT_FALSE(same_model("models/other", absolute));
  EXPECT_FALSE(same_model("owner/model-a", "owner/model-A"));
}

TEST_F(EmbedMetaWritten, WrittenCollectionsAreRecordedOnceAndKeepOtherEntries) {
  write_file(store / "embeddings.json", R"({"collections": {"001_dev_code": "code-model"}, "version": 1})");
  EXPECT_TRUE(record_written(store, "001_dev_specs", model.string()));
  const Value after = load(store);
  EXPECT_EQ(after["001_dev_specs"], model.string());
  EXPECT_EQ(after["001_dev_code"], "code-model");

  // Already on record (also in a relative spelling of an earlier version): nothing is written.
  Value legacy = after;
  legacy["001_dev_specs"] = "models/mini";
  save(store, legacy);
  const std::string before = read_file(store / "embeddings.json");
  EXPECT_TRUE(record_written(store, "001_dev_specs", model.string()));
  EXPECT_EQ(read_file(store / "embeddings.json"), before);
}

TEST_F(EmbedMetaWritten, ACollectionWithoutVectorsIsNoMismatch) {
  write_file(store / "embeddings.json",
             R"({"collections": {"001_dev_specs": "old-model", "001_dev_code": "old-model"}, "version": 1})");
  const WantedModels wanted{{"001_dev_specs", "new-model"}, {"001_dev_code", "new-model"}};
  auto rows = [](const std::string& collection) -> std::int64_t { return collection == "001_dev_code" ? 0 : 3; };
  // The collection with vectors still refuses another model.
  EXPECT_THROW(verify(store, wanted, {.record = false, .rows = rows, .rerecord = true}), EmbedModelMismatchError);

  auto none = [](const std::string&) -> std::int64_t { return 0; };
  for (bool rerecord : {false, true}) {
    LogCapture capture;
    const std::string before = read_file(store / "embeddings.json");
    EXPECT_NO_THROW(verify(store, wanted, {.record = false, .rows = none, .rerecord = rerecord}));
    const std::string outcome = rerecord ? "recording 'new-model' instead." : "serving it with 'new-model'.";
    EXPECT_TRUE(capture.contains(
        "Collection '001_dev_specs' was recorded with 'old-model' but holds no vectors \u2014 " + outcome))
        << rerecord;
    if (!rerecord) {
      EXPECT_EQ(read_file(store / "embeddings.json"), before) << "readers write nothing";
    }
  }
  EXPECT_EQ(load(store)["001_dev_specs"], "new-model");
  EXPECT_EQ(load(store)["001_dev_code"], "new-model");
}

}  // namespace written_tests
}  // namespace
}  // namespace kesto::embedders::embed_meta
