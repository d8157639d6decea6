// Without the model hub: a hub that takes connections and never answers fails the fetch within
// the connect time-out, which is logged; a model that cannot be fetched is one error naming the
// model, the setting that chose it and how to point that setting at a local folder.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/embedders/fastembed_embedder.hpp"
#include "kesto/embedders/model_hub.hpp"
#include "support/loopback_server.hpp"
#include "support/test_support.hpp"

namespace kesto::embedders {
namespace {

// A loopback port whose listener lets connections in (the kernel completes them) and never
// reads or writes a byte.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on a loopback port");
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

ModelSpec tiny_spec() {
  ModelSpec spec;
  spec.name = "kesto-test/tiny-bert";
  return spec;
}

TEST(OfflineModels, AHubThatNeverAnswersFailsWithinTheLoggedTimeOut) {
  SilentListener hub;
  testing::TempDir cache;
  HubOptions options;
  options.endpoint = hub.endpoint();
  options.cache_dir = cache.path();
  options.connect_timeout_seconds = 2;
  LogCapture capture(LogLevel::info);
  const auto started = std::chrono::steady_clock::now();
  std::string message;
  try {
    fetch_model(tiny_spec(), options);
    FAIL() << "a hub that never answers gave a model";
  } catch (const ModelFetchError& e) {
    message = e.what();
  }
  // Generous slack: only a wait of the whole stall limit (a minute) is the fault.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2 + 20));
  EXPECT_NE(message.find("'kesto-test/tiny-bert'"), std::string::npos) << message;
  EXPECT_NE(message.find("no answer within 2 s"), std::string::npos) << message;
  EXPECT_TRUE(capture.contains("time-out 2 s")) << "the time-out in force is logged";
  EXPECT_LE(HubOptions{}.connect_timeout_seconds, 10) << "the default is short";
}

TEST(OfflineModels, AModelThatCannotBeFetchedNamesItsSettingAndTheLocalWay) {
  testing::TempDir home;
  testing::ScopedEnv kesto_home("KESTO_HOME", home.path().string());
  testing::ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()));
  struct Case {
    std::optional<std::string> setting;
    std::string named;
  };
  for (const Case& c :
       {Case{std::nullopt, "KESTO_EMBED_MODEL"}, Case{"KESTO_CODE_EMBED_MODEL", "KESTO_CODE_EMBED_MODEL"}}) {
    FastEmbedEmbedderOptions options;
    if (c.setting) options.setting = *c.setting;
    FastEmbedEmbedder embedder("jinaai/jina-embeddings-v2-base-code", options);
    try {
      embedder.embed({"def round_half_even(line): ..."});
      FAIL() << "an unreachable hub gave a model";
    } catch (const ModelFetchError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("Could not fetch model 'jinaai/jina-embeddings-v2-base-code'", 0), 0u) << message;
      EXPECT_NE(message.find("chosen by " + c.named), std::string::npos) << message;
      EXPECT_NE(message.find("set " + c.named + " to a local folder holding model.onnx"), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << "one error: " << message;
    }
  }
}

// The README's recipe for a machine without network: every model setting, each pointing at a
// folder of the checkout that loads without the hub.
TEST(OfflineModels, TheReadmeRecipeSetsEveryModelToAFolderThatLoads) {
  const std::filesystem::path checkout = std::filesystem::path(KESTO_TEST_FIXTURES).parent_path().parent_path();
  const std::string readme = testing::read_file(checkout / "README.md");
  testing::TempDir cache;
  HubOptions offline;
  offline.endpoint = "http://127.0.0.1:9";
  offline.cache_dir = cache.path();
  offline.connect_timeout_seconds = 1;
  struct Case {
    std::string setting;
    ModelKind kind;
  };
  for (const Case& c :
       {Case{"KESTO_EMBED_MODEL", ModelKind::embedding}, Case{"KESTO_CODE_EMBED_MODEL", ModelKind::embedding}}) {
    const std::string prefix = "export " + c.setting + "=\"$PWD/";
    const auto at = readme.find(prefix);
    ASSERT_NE(at, std::string::npos) << c.setting << " is in the recipe";
    const auto from = at + prefix.size();
    const std::string folder = readme.substr(from, readme.find('"', from) - from);
    EXPECT_NO_THROW(resolve_model((checkout / folder).string(), c.kind, offline)) << c.setting << " " << folder;
  }
  // The bundled reranker is a test fixture that would reorder good hits at random: the recipe
  // turns reranking off instead of pointing at it, and says why.
  EXPECT_NE(readme.find("\n      export KESTO_RERANK_ENABLED=0\n"), std::string::npos);
  EXPECT_EQ(readme.find("export KESTO_RERANK_MODEL=\"$PWD/tests/fixtures/models/tiny-reranker\""), std::string::npos);
  EXPECT_NE(readme.find("Reranking is off because the tiny reranker is a test fixture"), std::string::npos);
  // The reranker folder still loads, for the tests that use it.
  EXPECT_NO_THROW(
      resolve_model((checkout / "tests/fixtures/models/tiny-reranker").string(), ModelKind::cross_encoder, offline));
}

// make demo turns reranking off with the same recipe when it falls back to the bundled model.
TEST(OfflineModels, TheDemoFallsBackToTheRecipe) {
  const std::filesystem::path checkout = std::filesystem::path(KESTO_TEST_FIXTURES).parent_path().parent_path();
  const std::string demo = testing::read_file(checkout / "scripts/demo.sh");
  EXPECT_NE(demo.find("KESTO_RERANK_ENABLED=0"), std::string::npos);
  EXPECT_EQ(demo.find("tiny-reranker"), std::string::npos);
}

}  // namespace
}  // namespace kesto::embedders
