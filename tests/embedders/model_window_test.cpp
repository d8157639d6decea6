// Inputs fit the model: a local model folder's maximum length never exceeds the positions its
// transformer has, and a passage far longer than that window is embedded and reranked instead
// of failing the run; a question and passage pair gives up passage tokens, not question ones.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kesto/embedders/fastembed_embedder.hpp"
#include "kesto/embedders/hf_tokenizer.hpp"
#include "kesto/embedders/model_hub.hpp"
#include "kesto/rerankers/fastembed_reranker.hpp"
#include "support/test_support.hpp"

namespace kesto::embedders {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

const stdfs::path kModels = stdfs::path(KESTO_TEST_FIXTURES) / "models";

HubOptions offline_hub(const stdfs::path& cache) {
  HubOptions options;
  options.endpoint = "http://127.0.0.1:9";
  options.cache_dir = cache;
  options.connect_timeout_seconds = 1;
  return options;
}

// A folder as an exported transformer comes: the fixture model's weights and tokenizer, and
// the given metadata files.
stdfs::path model_folder(const testing::TempDir& root, const std::string& name, const std::string& source,
                         const std::vector<std::pair<std::string, std::string>>& files) {
  const stdfs::path folder = root / name;
  stdfs::create_directories(folder);
  stdfs::copy_file(kModels / source / "model.onnx", folder / "model.onnx");
  stdfs::copy_file(kModels / source / "tokenizer.json", folder / "tokenizer.json");
  for (const auto& [file, text] : files) write_file(folder / file, text);
  return folder;
}

// About 2,500 tokens of a work item's prose, German and English, for every fixture tokenizer.
std::string long_passage() {
  std::string text;
  for (int i = 0; i < 60; ++i)
    text +=
        "Der nächtliche Export (US-1042) rundet jede Rechnungszeile kaufmännisch; BUG-2291 zeigte, dass "
        "the finance team reconciles every invoice line against ADR-007 before the ledger closes. ";
  return text;
}

TEST(ModelWindow, ALocalFoldersLengthNeverExceedsTheModelsPositions) {
  testing::TempDir root;
  testing::TempDir cache;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::size_t max_length;
  };
  const std::vector<Case> cases{
      {"nothing-declared", {}, 512},
      {"positions-only", {{"config.json", R"({"model_type": "bert", "max_position_embeddings": 160})"}}, 160},
      {"tokenizer-longer-than-positions",
       {{"tokenizer_config.json", R"({"model_max_length": 2048})"},
        {"config.json", R"({"max_position_embeddings": 160})"}},
       160},
      {"sentence-length-within-positions",
       {{"sentence_bert_config.json", R"({"max_seq_length": 128})"},
        {"config.json", R"({"max_position_embeddings": 160})"}},
       128},
      {"roberta-positions-after-padding",
       {{"config.json", R"({"model_type": "xlm-roberta", "max_position_embeddings": 162, "pad_token_id": 1})"}},
       160},
      {"positions-beyond-the-default", {{"config.json", R"({"max_position_embeddings": 8192})"}}, 512},
  };
  for (const Case& c : cases) {
    const stdfs::path folder = model_folder(root, c.name, "tiny-bert", c.files);
    EXPECT_EQ(resolve_model(folder.string(), ModelKind::embedding, offline_hub(cache.path())).spec.max_length,
              c.max_length)
        << c.name;
  }
  EXPECT_EQ(resolve_model((kModels / "tiny-reranker").string(), ModelKind::cross_encoder, offline_hub(cache.path()))
                .spec.max_length,
            160u)
      << "the bundled cross-encoder declares its positions";
}

TEST(ModelWindow, APassageLongerThanTheWindowIsEmbedded) {
  testing::TempDir root;
  const std::string passage = long_passage();
  ASSERT_GE(Tokenizer::from_file(kModels / "tiny-bert" / "tokenizer.json").encode(passage).ids.size(), 2000u);
  const stdfs::path exported =
      model_folder(root, "exported", "tiny-bert", {{"config.json", R"({"max_position_embeddings": 160})"}});
  for (const stdfs::path& folder : {kModels / "tiny-bert", kModels / "tiny-bpe", exported}) {
    FastEmbedEmbedder embedder(folder.string());
    std::vector<Vector> vectors;
    ASSERT_NO_THROW(vectors = embedder.embed({passage, "Round half even."})) << folder;
    ASSERT_EQ(vectors.size(), 2u);
    EXPECT_EQ(vectors[0].size(), embedder.dimension()) << folder;
  }
}

TEST(ModelWindow, APassageLongerThanTheWindowIsReranked) {
  rerankers::FastEmbedReranker reranker((kModels / "tiny-reranker").string());
  const std::string passage = long_passage();
  ASSERT_GE(Tokenizer::from_file(kModels / "tiny-reranker" / "tokenizer.json").encode(passage).ids.size(), 2000u);
  const std::vector<Hit> hits{Hit("US-1042::chunk-0000", "US-1042", passage, 0.4),
                              Hit("ADR-007::chunk-0000", "ADR-007", "Round half even for every invoice line.", 0.3)};
  std::vector<Hit> ranked;
  ASSERT_NO_THROW(ranked = reranker.rerank("How are invoice lines rounded?", hits, 2));
  ASSERT_EQ(ranked.size(), 2u);
  // Cut to the window, the passage scores as its first tokens do, whatever follows them.
  const auto again = reranker.rerank("How are invoice lines rounded?", {hits[0].with_score(0.0)}, 1);
  const auto longer = reranker.rerank("How are invoice lines rounded?",
                                      {Hit("US-1042::chunk-0000", "US-1042", passage + passage, 0.4)}, 1);
  ASSERT_EQ(again.size(), 1u);
  ASSERT_EQ(longer.size(), 1u);
  EXPECT_DOUBLE_EQ(again[0].score(), longer[0].score());
}

TEST(ModelWindow, APairGivesUpPassageTokensAndKeepsTheQuestion) {
  const Tokenizer tokenizer = Tokenizer::from_file(kModels / "tiny-reranker" / "tokenizer.json");
  // A question longer than half the window, which an even share would cut.
  std::string question = "Which rounding rule applies to the invoice lines of the nightly export";
  while (tokenizer.encode(question + "?", std::nullopt, false).ids.size() <= 90) question += " and the ledger";
  question += "?";
  const Encoding alone = tokenizer.encode(question, std::nullopt, false);
  ASSERT_LT(alone.ids.size(), 150u);
  const Encoding pair =
      tokenizer.encode(question, std::string_view(long_passage()), true, 160, PairTruncation::second_only);
  ASSERT_EQ(pair.ids.size(), 160u);
  const auto start = std::search(pair.ids.begin(), pair.ids.end(), alone.ids.begin(), alone.ids.end());
  EXPECT_NE(start, pair.ids.end()) << "the whole question is in the pair";
  EXPECT_EQ(pair.type_ids.size(), pair.ids.size());

  // A question that alone overflows the window is cut too, rather than failing the run.
  std::string huge = question;
  for (int i = 0; i < 3; ++i) huge += " " + question;
  EXPECT_EQ(tokenizer.encode(huge, std::string_view(long_passage()), true, 160, PairTruncation::second_only).ids.size(),
            160u);
}

}  // namespace
}  // namespace kesto::embedders
