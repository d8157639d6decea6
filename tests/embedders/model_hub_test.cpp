// The hub client against a local server speaking the hub's file-download protocol:
// GET/HEAD <model>/resolve/<revision>/<file>, large files redirected to a content host with
// their SHA-256 in X-Linked-Etag, small files served directly with their Git blob hash as ETag.

#include "kesto/embedders/model_hub.hpp"

#include <gtest/gtest.h>

#include "embedders/fake_hub.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/embedders/fastembed_embedder.hpp"
#include "support/test_support.hpp"

namespace kesto::embedders {
namespace {

ModelSpec tiny_spec() {
  ModelSpec spec;
  spec.name = "kesto-test/tiny-bert";
  return spec;
}

void serve_tiny_bert(FakeHub& hub, const std::string& model) {
  hub.add(model, "onnx/model.onnx", {testing::read_file(kModels / "tiny-bert" / "model.onnx"), true, ""});
  hub.add(model, "tokenizer.json", {testing::read_file(kModels / "tiny-bert" / "tokenizer.json"), false, ""});
}

HubOptions options_for(const FakeHub& hub, const testing::TempDir& cache) {
  HubOptions options;
  options.endpoint = hub.endpoint();
  options.cache_dir = cache.path();
  options.connect_timeout_seconds = 5;
  return options;
}

TEST(ModelHub, FetchesVerifiesAndCachesPinnedToOneCommit) {
  FakeHub hub;
  testing::TempDir cache;
  serve_tiny_bert(hub, "kesto-test/tiny-bert");
  const auto folder = fetch_model(tiny_spec(), options_for(hub, cache));
  EXPECT_EQ(folder, cache.path() / "kesto-test--tiny-bert");
  EXPECT_EQ(testing::read_file(folder / "onnx" / "model.onnx"),
            testing::read_file(kModels / "tiny-bert" / "model.onnx"));
  EXPECT_EQ(testing::read_file(folder / "tokenizer.json"),
            testing::read_file(kModels / "tiny-bert" / "tokenizer.json"));
  const auto requests = hub.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0], "HEAD /kesto-test/tiny-bert/resolve/main/onnx/model.onnx");
  EXPECT_EQ(requests[1], "GET /kesto-test/tiny-bert/resolve/main/onnx/model.onnx");
  EXPECT_EQ(requests[2], "GET /content/kesto-test/tiny-bert/onnx/model.onnx");
  EXPECT_EQ(requests[3], "HEAD /kesto-test/tiny-bert/resolve/" + kCommit + "/tokenizer.json");
  EXPECT_FALSE(std::filesystem::exists(folder / "tokenizer.json.partial"));

  hub.clear_requests();
  fetch_model(tiny_spec(), options_for(hub, cache));
  EXPECT_TRUE(hub.requests().empty());  // served from the cache
}

TEST(ModelHub, ResumesAPartialDownload) {
  FakeHub hub;
  testing::TempDir cache;
  serve_tiny_bert(hub, "kesto-test/tiny-bert");
  const std::string model = testing::read_file(kModels / "tiny-bert" / "model.onnx");
  testing::write_file(cache / "kesto-test--tiny-bert/onnx/model.onnx.partial", model.substr(0, 1000));
  const auto folder = fetch_model(tiny_spec(), options_for(hub, cache));
  EXPECT_EQ(testing::read_file(folder / "onnx" / "model.onnx"), model);
  const auto requests = hub.requests();
  EXPECT_NE(
      std::find(requests.begin(), requests.end(), "GET /content/kesto-test/tiny-bert/onnx/model.onnx bytes=1000-"),
      requests.end());
}

TEST(ModelHub, ConcurrentFetchesOfOneModelDownloadEachFileOnce) {
  FakeHub hub;
  testing::TempDir cache;
  serve_tiny_bert(hub, "kesto-test/tiny-bert");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      try {
        fetch_model(tiny_spec(), options_for(hub, cache));
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(testing::read_file(cache / "kesto-test--tiny-bert/onnx/model.onnx"),
            testing::read_file(kModels / "tiny-bert" / "model.onnx"));
  const auto requests = hub.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /content/kesto-test/tiny-bert/onnx/model.onnx"), 1);
}

TEST(ModelHub, CorruptDataIsRefusedAndRetriedFromScratch) {
  FakeHub hub;
  testing::TempDir cache;
  serve_tiny_bert(hub, "kesto-test/tiny-bert");
  const std::string model = testing::read_file(kModels / "tiny-bert" / "model.onnx");
  const auto partial = cache / "kesto-test--tiny-bert/onnx/model.onnx.partial";
  testing::write_file(partial, std::string(1000, 'x'));
  try {
    fetch_model(tiny_spec(), options_for(hub, cache));
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Could not fetch model 'kesto-test/tiny-bert'"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("checksum mismatch"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_FALSE(std::filesystem::exists(cache / "kesto-test--tiny-bert/onnx/model.onnx"));
  fetch_model(tiny_spec(), options_for(hub, cache));
  EXPECT_EQ(testing::read_file(cache / "kesto-test--tiny-bert/onnx/model.onnx"), model);
}

TEST(ModelHub, RefusesFilesThatDoNotMatchTheReportedChecksum) {
  struct Case {
    bool large;
    std::string checksum;
    std::string message;
  };
  const std::vector<Case> cases{
      {true, std::string(64, 'a'), "checksum mismatch"},
      {false, std::string(40, 'b'), "checksum mismatch"},
      {false, "not-a-checksum", "no checksum"},
  };
  for (const auto& c : cases) {
    FakeHub hub;
    testing::TempDir cache;
    ModelSpec spec = tiny_spec();
    spec.tokenizer_files = {};
    hub.add(spec.name, "onnx/model.onnx", {"model bytes", c.large, c.checksum});
    try {
      fetch_model(spec, options_for(hub, cache));
      ADD_FAILURE() << c.checksum;
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(cache / "kesto-test--tiny-bert/onnx/model.onnx"));
  }
}

TEST(ModelHub, MissingModelAndUnreachableHubNameTheModel) {
  FakeHub hub;
  testing::TempDir cache;
  try {
    fetch_model(tiny_spec(), options_for(hub, cache));
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Could not fetch model 'kesto-test/tiny-bert' (file 'onnx/model.onnx'"),
              std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("HTTP 404"), std::string::npos) << e.what();
  }
  HubOptions closed = options_for(hub, cache);
  closed.endpoint = "http://127.0.0.1:1";
  try {
    fetch_model(tiny_spec(), closed);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("'kesto-test/tiny-bert'"), std::string::npos) << e.what();
  }
}

TEST(ModelHub, RefusesNamesAndFilesThatLeaveTheCache) {
  testing::TempDir cache;
  HubOptions options;
  options.endpoint = "http://127.0.0.1:1";
  options.cache_dir = cache.path();
  for (const std::string name : {"../evil", "a/../../b", "/abs/path", "no-owner", "a/b/c"}) {
    ModelSpec spec;
    spec.name = name;
    EXPECT_THROW(fetch_model(spec, options), RuntimeError) << name;
  }
  ModelSpec spec = tiny_spec();
  spec.model_file = "../../outside.onnx";
  EXPECT_THROW(fetch_model(spec, options), RuntimeError);
  EXPECT_TRUE(std::filesystem::is_empty(cache.path()));
}

TEST(ModelHub, EndpointAndCacheComeFromTheEnvironment) {
  testing::TempDir home;
  testing::ScopedEnv kesto_home("KESTO_HOME", home.path().string());
  {
    testing::ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:8080/");
    const HubOptions options = hub_options_from_environment();
    EXPECT_EQ(options.endpoint, "http://127.0.0.1:8080");
    EXPECT_EQ(options.cache_dir, home.path() / "models");
  }
  testing::ScopedEnv endpoint("HF_ENDPOINT", std::nullopt);
  EXPECT_EQ(hub_options_from_environment().endpoint, "https://huggingface.co");
}

// A known model that cannot be fetched fails with a clear error at first use, and the next
// use tries again.
TEST(ModelHub, EmbedderRetriesAFailedFetchOnTheNextUse) {
  FakeHub hub;
  testing::TempDir home;
  testing::ScopedEnv kesto_home("KESTO_HOME", home.path().string());
  testing::ScopedEnv endpoint("HF_ENDPOINT", hub.endpoint());
  serve_tiny_bert(hub, "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2");
  hub.set_missing(true);
  embedders::FastEmbedEmbedder embedder;
  try {
    embedder.embed({"hello"});
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("'sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2'"),
              std::string::npos)
        << e.what();
  }
  hub.set_missing(false);
  EXPECT_EQ(embedder.dimension(), 32u);
  EXPECT_EQ(embedder.embed({"hello", "world"}).size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(
      home.path() / "models/sentence-transformers--paraphrase-multilingual-MiniLM-L12-v2/onnx/model.onnx"));
}

}  // namespace
}  // namespace kesto::embedders
