// The model record after writes: a collection's model is noted once vectors exist, an entry of a
// collection without vectors never blocks another model, and a local model folder is one model
// however its path is spelled.

#include <gtest/gtest.h>

#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/embedders/embed_meta.hpp"
#include "support/test_support.hpp"

namespace kesto::embedders::embed_meta {
namespace {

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

}  // namespace
}  // namespace kesto::embedders::embed_meta
