// The local model runtime on the fixture models: the embeddings and scores it produces equal a
// direct ONNX Runtime run on the reference token ids with the reference pooling.

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/embedders/onnx_runtime.hpp"
#include "kesto/embedders/text_models.hpp"
#include "support/test_support.hpp"

namespace kesto::embedders {
namespace {

const std::filesystem::path kModels = std::filesystem::path(KESTO_TEST_FIXTURES) / "models";

// Hub settings that can never reach a network: local folders must not need them.
HubOptions offline_hub(const std::filesystem::path& cache) {
  HubOptions options;
  options.endpoint = "http://127.0.0.1:9";
  options.cache_dir = cache;
  options.connect_timeout_seconds = 1;
  return options;
}

std::vector<std::int64_t> ids_of(const Value& c) {
  std::vector<std::int64_t> out;
  for (const auto& v : c["ids"]) out.push_back(v.get<std::int64_t>());
  return out;
}

// Runs the model file directly on one row of ids and returns the raw output.
std::vector<float> direct_run(const std::filesystem::path& model_file, const std::vector<std::int64_t>& ids,
                              std::vector<std::int64_t>* shape_out) {
  // The process's one runtime environment, set up as the system sets it up (telemetry off).
  prepare_runtime();
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "test");
  static std::map<std::filesystem::path, std::unique_ptr<Ort::Session>> sessions;
  auto& slot = sessions[model_file];
  if (!slot) slot = std::make_unique<Ort::Session>(env, model_file.c_str(), Ort::SessionOptions{});
  Ort::Session& session = *slot;
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<std::int64_t> input = ids, mask(ids.size(), 1), types(ids.size(), 0);
  const std::int64_t shape[2] = {1, static_cast<std::int64_t>(ids.size())};
  std::vector<Ort::Value> values;
  std::vector<std::string> names;
  Ort::AllocatorWithDefaultOptions allocator;
  for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
    names.emplace_back(session.GetInputNameAllocated(i, allocator).get());
    auto& source = names.back() == "input_ids" ? input : names.back() == "attention_mask" ? mask : types;
    values.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, source.data(), source.size(), shape, 2));
  }
  std::vector<const char*> name_ptrs;
  for (const auto& n : names) name_ptrs.push_back(n.c_str());
  std::string output = session.GetOutputNameAllocated(0, allocator).get();
  const char* out_name = output.c_str();
  auto results = session.Run(Ort::RunOptions{nullptr}, name_ptrs.data(), values.data(), values.size(), &out_name, 1);
  auto info = results[0].GetTensorTypeAndShapeInfo();
  *shape_out = info.GetShape();
  const float* data = results[0].GetTensorData<float>();
  return std::vector<float>(data, data + info.GetElementCount());
}

std::vector<float> reference_mean(const std::vector<float>& tokens, std::size_t rows, std::size_t hidden) {
  std::vector<float> v(hidden, 0.0f);
  for (std::size_t t = 0; t < rows; ++t)
    for (std::size_t h = 0; h < hidden; ++h) v[h] += tokens[t * hidden + h] / static_cast<float>(rows);
  return v;
}

std::vector<float> unit(std::vector<float> v) {
  float n = 0;
  for (float x : v) n += x * x;
  n = std::sqrt(n);
  for (float& x : v) x /= n;
  return v;
}

void expect_close(const std::vector<float>& a, const std::vector<float>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-5) << what << " component " << i;
}

struct EmbeddingFixture {
  std::string folder;
  std::filesystem::path model_file;
  bool mean;  // else first token
  bool normalize;
};

TEST(Runtime, FixtureEmbeddingsEqualDirectRunWithReferencePooling) {
  testing::TempDir cache;
  const Value expected = json::read_file(kModels / "tokenizer_expected.json");
  const std::vector<EmbeddingFixture> fixtures{
      {"tiny-bert", kModels / "tiny-bert" / "model.onnx", true, true},
      {"tiny-bpe", kModels / "tiny-bpe" / "onnx" / "model.onnx", false, false},
  };
  for (const auto& f : fixtures) {
    auto model = load_embedding_model((kModels / f.folder).string(), offline_hub(cache.path()));
    std::vector<std::string> texts;
    std::vector<std::vector<std::int64_t>> ids;
    for (const auto& c : expected[f.folder]) {
      if (!c["pair"].is_null()) continue;
      texts.push_back(c["text"].get<std::string>());
      ids.push_back(ids_of(c));
    }
    // Small batches, so rows of different lengths are padded together.
    const auto vectors = model->embed(texts, 3);
    ASSERT_EQ(vectors.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::vector<std::int64_t> shape;
      const auto tokens = direct_run(f.model_file, ids[i], &shape);
      ASSERT_EQ(shape.size(), 3u);
      const auto hidden = static_cast<std::size_t>(shape[2]);
      std::vector<float> want = f.mean ? reference_mean(tokens, ids[i].size(), hidden)
                                       : std::vector<float>(tokens.begin(), tokens.begin() + static_cast<long>(hidden));
      if (f.normalize) want = unit(want);
      expect_close(vectors[i], want, f.folder + ": " + texts[i]);
    }
  }
}

TEST(Runtime, CrossEncoderScoresEqualDirectRun) {
  testing::TempDir cache;
  const Value expected = json::read_file(kModels / "tokenizer_expected.json");
  auto model = load_cross_encoder((kModels / "tiny-reranker").string(), offline_hub(cache.path()));
  for (const auto& c : expected["tiny-reranker"]) {
    if (c["pair"].is_null()) continue;
    const auto scores = model->score(c["text"].get<std::string>(), {c["pair"].get<std::string>(), "other text"});
    ASSERT_EQ(scores.size(), 2u);
    std::vector<std::int64_t> shape;
    const auto logits = direct_run(kModels / "tiny-reranker" / "model.onnx", ids_of(c), &shape);
    EXPECT_NEAR(scores[0], logits[0], 1e-5) << c["text"];
  }
}

TEST(Runtime, EmbeddingsDoNotDependOnBatchCompanions) {
  testing::TempDir cache;
  auto model = load_embedding_model((kModels / "tiny-bert").string(), offline_hub(cache.path()));
  const std::vector<std::string> texts{"short", "a much longer text that needs padding around it", "mid length"};
  const auto together = model->embed(texts, std::nullopt);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto alone = model->embed({texts[i]}, 1);
    expect_close(together[i], alone[0], texts[i]);
  }
  EXPECT_TRUE(model->embed({}, std::nullopt).empty());
}

TEST(Runtime, OneModelServesSeveralThreadsAtOnce) {
  testing::TempDir cache;
  auto model = load_embedding_model((kModels / "tiny-bert").string(), offline_hub(cache.path()));
  const std::vector<std::string> texts{"first text", "second, longer text", "third"};
  const auto want = model->embed(texts, 2);
  std::vector<std::vector<std::vector<float>>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) got[t] = model->embed(texts, 2);
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), want.size());
    for (std::size_t i = 0; i < g.size(); ++i) expect_close(g[i], want[i], texts[i]);
  }
}

TEST(Runtime, ModelsOfOneNameAreSharedWhileHeld) {
  testing::TempDir cache;
  const std::string name = (kModels / "tiny-bert").string();
  auto first = load_embedding_model(name, offline_hub(cache.path()));
  auto second = load_embedding_model(name, offline_hub(cache.path()));
  EXPECT_EQ(first.get(), second.get());
  auto encoder = load_cross_encoder((kModels / "tiny-reranker").string(), offline_hub(cache.path()));
  EXPECT_EQ(encoder.get(), load_cross_encoder((kModels / "tiny-reranker").string(), offline_hub(cache.path())).get());
  testing::TempDir other_cache;
  EXPECT_NE(first.get(), load_embedding_model(name, offline_hub(other_cache.path())).get());
}

TEST(Runtime, LongTextsAreTruncatedToTheModelLimit) {
  testing::TempDir cache;
  auto model = load_embedding_model((kModels / "tiny-bpe").string(), offline_hub(cache.path()));
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "retrieval ";
  // More tokens than the model has positions: without truncation the run would fail.
  const auto vectors = model->embed({long_text}, std::nullopt);
  ASSERT_EQ(vectors.size(), 1u);
  EXPECT_EQ(vectors[0].size(), 32u);
}

TEST(Runtime, LocalFolderReadsPoolingNormalisationAndLength) {
  testing::TempDir cache;
  const ResolvedModel bert =
      resolve_model((kModels / "tiny-bert").string(), ModelKind::embedding, offline_hub(cache.path()));
  EXPECT_EQ(bert.spec.pooling, Pooling::mean);
  EXPECT_TRUE(bert.spec.normalize);
  EXPECT_EQ(bert.spec.max_length, 128u);
  const ResolvedModel bpe =
      resolve_model((kModels / "tiny-bpe").string(), ModelKind::embedding, offline_hub(cache.path()));
  EXPECT_EQ(bpe.spec.pooling, Pooling::first_token);
  EXPECT_FALSE(bpe.spec.normalize);
  EXPECT_EQ(bpe.spec.max_length, 64u);
  EXPECT_EQ(bpe.model_file, kModels / "tiny-bpe" / "onnx" / "model.onnx");
  // Nothing was fetched.
  EXPECT_TRUE(std::filesystem::is_empty(cache.path()));
}

TEST(Runtime, UnknownNamesAndIncompleteFoldersGiveClearErrors) {
  testing::TempDir cache;
  testing::TempDir folder;
  testing::write_file(folder / "model.onnx", "not a model");
  try {
    resolve_model("nobody/no-such-model", ModelKind::embedding, offline_hub(cache.path()));
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("'nobody/no-such-model' is not supported"), std::string::npos) << e.what();
  }
  try {
    resolve_model(folder.path().string(), ModelKind::embedding, offline_hub(cache.path()));
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("must hold model.onnx"), std::string::npos) << e.what();
  }
  // A folder with both files but a broken model fails at load, naming the file.
  testing::write_file(folder / "tokenizer.json", testing::read_file(kModels / "tiny-bert" / "tokenizer.json"));
  try {
    load_embedding_model(folder.path().string(), offline_hub(cache.path()));
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("model.onnx"), std::string::npos) << e.what();
  }
  EXPECT_THROW(
      resolve_model("jinaai/jina-reranker-v2-base-multilingual", ModelKind::embedding, offline_hub(cache.path())),
      RuntimeError);
}

TEST(Runtime, KnownModelsTableHoldsTheDefaults) {
  for (const char* name : {"sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2",
                           "jinaai/jina-embeddings-v2-base-code", "jinaai/jina-reranker-v2-base-multilingual"}) {
    auto spec = find_known_model(name);
    ASSERT_TRUE(spec) << name;
    EXPECT_EQ(spec->model_file, "onnx/model.onnx");
  }
  EXPECT_EQ(find_known_model("jinaai/jina-reranker-v2-base-multilingual")->kind, ModelKind::cross_encoder);
  EXPECT_FALSE(find_known_model("Jinaai/jina-embeddings-v2-base-code"));
}

}  // namespace
}  // namespace kesto::embedders

// How many threads each model session runs on: the machine's cores up to a cap, or the
// number an operator set in KESTO_ONNX_THREADS.
namespace kesto::embedders {
namespace {
namespace threads_tests {

TEST(RuntimeThreads, FollowTheSettingOrTheMachine) {
  const std::size_t machine = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
  struct Case {
    std::optional<std::string> set;
    std::size_t threads;
  };
  const Case cases[] = {
      {std::nullopt, machine}, {"", machine},   {"3", 3},          {" 2 ", 2},       {"1", 1},
      {"0", machine},          {"-4", machine}, {"four", machine}, {"2.5", machine}, {"100000", 256},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv threads("KESTO_ONNX_THREADS", c.set);
    EXPECT_EQ(runtime_threads(), c.threads) << c.set.value_or("(unset)");
  }
}

// The thread count changes how fast a model runs, not what it yields: the runtime may sum in
// another order, which moves only the last bits of a float.
TEST(RuntimeThreads, VectorsAndScoresDoNotDependOnTheThreadCount) {
  const std::filesystem::path models = std::filesystem::path(KESTO_TEST_FIXTURES) / "models";
  const std::vector<std::string> texts{"Der nächtliche Export rundet jede Rechnungszeile.",
                                       "BUG-2291: rounding drift in the nightly CSV export", "ADR-007"};
  auto run = [&](const std::string& threads) {
    testing::ScopedEnv set("KESTO_ONNX_THREADS", threads);
    // Each load opens a new session: nothing else holds these models.
    auto embedder = load_embedding_model((models / "tiny-bert").string());
    auto cross_encoder = load_cross_encoder((models / "tiny-reranker").string());
    return std::make_pair(embedder->embed(texts, std::nullopt),
                          cross_encoder->score("How are invoice lines rounded?", texts));
  };
  const auto one = run("1");
  const auto four = run("4");
  ASSERT_EQ(one.first.size(), four.first.size());
  for (std::size_t t = 0; t < one.first.size(); ++t) {
    ASSERT_EQ(one.first[t].size(), four.first[t].size());
    for (std::size_t i = 0; i < one.first[t].size(); ++i) EXPECT_NEAR(one.first[t][i], four.first[t][i], 1e-5f);
  }
  ASSERT_EQ(one.second.size(), four.second.size());
  for (std::size_t t = 0; t < one.second.size(); ++t) EXPECT_NEAR(one.second[t], four.second[t], 1e-5);
}

}  // namespace threads_tests
}  // namespace
}  // namespace kesto::embedders
