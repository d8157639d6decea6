// The runtime-configuration and default-project tools over kesto-server's HTTP path with an
// admin key: readers listing the configuration while a writer changes it, what a change shows
// and persists, and the scope flags of the command line as the tools report them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_session.hpp"
#include "support/test_support.hpp"

namespace kesto::server {
namespace {

namespace stdfs = std::filesystem;
using testing::McpSession;
using testing::ScopedEnv;

constexpr const char* kAdminKey = "admin-key-7f3a";

class ProjectTools : public testing::IsolatedHomeTest {
 protected:
  stdfs::path kesto_home = work.path() / "kesto-home";
  ScopedEnv home_env{"KESTO_HOME", kesto_home.string()};
  ScopedEnv admin_keys{"KESTO_ADMIN_API_KEYS", kAdminKey};
};

// Each editable key with two values it accepts, so a writer can keep changing it.
const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> kEditable{
    {"KESTO_GHMODELS_MODEL", {"openai/gpt-5-mini", "openai/gpt-4.1"}},
    {"KESTO_GHMODELS_REASONING_EFFORT", {"low", "high"}},
    {"KESTO_GHMODELS_MAX_COMPLETION_TOKENS", {"4000", "6000"}},
    {"KESTO_GHMODELS_TIMEOUT_SECONDS", {"90", "180"}},
    {"KESTO_FAMILY_GPT", {"gpt-5-mini", "gpt-5"}},
    {"KESTO_FAMILY_CLAUDE", {"claude-sonnet-4-6", "claude-haiku-4-5"}},
    {"KESTO_FAMILY_SONNET", {"claude-sonnet-4-6", "claude-sonnet-4-5"}},
    {"KESTO_FAMILY_OPUS", {"claude-opus-4-6", "claude-opus-4-1"}},
    {"KESTO_TOP_K", {"5", "8"}},
    {"KESTO_COPILOT_TIMEOUT", {"120", "240"}},
    {"KESTO_AUDIT_FILE_BUDGET", {"12000", "24000"}},
    {"KESTO_WRAP_UNTRUSTED", {"true", "false"}},
    {"KESTO_CHUNK_SIZE", {"768", "1024"}},
    {"KESTO_CHUNK_OVERLAP", {"32", "96"}},
    {"KESTO_PIPELINE", {"default", "llamaindex"}},
    {"KESTO_EMBED_MODEL", {"sentence-transformers/all-MiniLM-L6-v2", "intfloat/multilingual-e5-small"}},
    {"KESTO_RERANK_ENABLED", {"false", "true"}},
    {"KESTO_RERANK_MODEL", {"jinaai/jina-reranker-v1-turbo-en", "jinaai/jina-reranker-v2-base-multilingual"}},
    {"KESTO_RERANK_FETCH_K", {"10", "30"}},
};

bool lists_every_bucket(const Value& listing) {
  for (const char* bucket : {"editable_now", "editable_with_restart", "readonly", "hidden"}) {
    if (!listing.contains(bucket)) return false;
  }
  return true;
}

// Eight sessions list the configuration while one changes key after key, each of them unset
// when the round starts: every call is answered and the server ends normally. Bounded by
// rounds, calls and time.
TEST_F(ProjectTools, ListingsRunSafelyBesideChangesOfKeysNeverSetBefore) {
  constexpr int kRounds = 3;
  constexpr int kReaders = 8;
  constexpr auto kRoundTime = std::chrono::milliseconds(1200);
  constexpr int kMaxWrites = 400;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<ScopedEnv>> unset;
    for (const auto& entry : kEditable) unset.push_back(std::make_unique<ScopedEnv>(entry.first, std::nullopt));
    std::filesystem::remove(work.path() / ".env");
    std::atomic<int> bad_listings{0};
    std::atomic<int> listings{0};
    int writes = 0;
    int refused = 0;
    const int code = testing::serve_over_http([&](int port) {
      std::atomic<bool> done{false};
      std::vector<std::thread> readers;
      for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, port] {
          McpSession session(port, kAdminKey);
          for (int calls = 0; !done && calls < 5000; ++calls) {
            if (!lists_every_bucket(session.call("list_runtime_config", Value::object()))) ++bad_listings;
            ++listings;
          }
        });
      }
      McpSession writer(port, kAdminKey);
      const auto until = std::chrono::steady_clock::now() + kRoundTime;
      for (std::size_t i = 0; writes < kMaxWrites && (i < kEditable.size() || std::chrono::steady_clock::now() < until);
           ++i, ++writes) {
        const auto& [key, values] = kEditable[i % kEditable.size()];
        const std::string& value = (i / kEditable.size()) % 2 == 0 ? values.second : values.first;
        const Value reply =
            writer.call("set_runtime_config", Value{{"key", key}, {"value", value}, {"confirm_structural", true}});
        if (!reply.contains("new_value") || reply["new_value"] != value) ++refused;
      }
      done = true;
      for (auto& reader : readers) reader.join();
    });
    ASSERT_EQ(code, 0) << "round " << round;
    EXPECT_EQ(refused, 0) << "round " << round;
    EXPECT_EQ(bad_listings.load(), 0) << "round " << round;
    EXPECT_GT(listings.load(), kReaders) << "round " << round;
    EXPECT_GE(writes, static_cast<int>(kEditable.size()));
  }
}

// A change shows in the listing at once, reaches the env file, and leaves the process
// environment as it was.
TEST_F(ProjectTools, AChangeIsListedAndPersistedWithoutTouchingTheProcessEnvironment) {
  ScopedEnv unset_top_k("KESTO_TOP_K", std::nullopt);
  ScopedEnv unset_budget("KESTO_AUDIT_FILE_BUDGET", std::nullopt);
  testing::write_file(work.path() / ".env", "KESTO_FAMILY_GPT=gpt-5\n");
  Value listed;
  Value changed;
  Value budget;
  ASSERT_EQ(testing::serve_over_http([&](int port) {
              McpSession admin(port, kAdminKey);
              changed = admin.call("set_runtime_config", Value{{"key", "KESTO_TOP_K"}, {"value", "7"}});
              budget = admin.call("set_runtime_config", Value{{"key", "KESTO_AUDIT_FILE_BUDGET"}, {"value", "9000"}});
              listed = admin.call("list_runtime_config", Value::object());
            }),
            0);
  EXPECT_EQ(changed["old_value"], 3) << changed.dump();
  EXPECT_EQ(changed["new_value"], "7");
  EXPECT_EQ(changed["takes_effect"], "immediately");
  EXPECT_EQ(changed["env_file"], (work.path() / ".env").string());
  EXPECT_EQ(budget["old_value"], nullptr) << budget.dump();
  EXPECT_EQ(listed["editable_now"]["KESTO_TOP_K"], "7") << listed.dump();
  EXPECT_EQ(listed["editable_now"]["KESTO_AUDIT_FILE_BUDGET"], "9000");
  EXPECT_EQ(listed["editable_now"]["KESTO_FAMILY_GPT"], "gpt-5");
  const std::string env_file = testing::read_file(work.path() / ".env");
  EXPECT_TRUE(testing::contains(env_file, "KESTO_TOP_K=7")) << env_file;
  EXPECT_TRUE(testing::contains(env_file, "KESTO_AUDIT_FILE_BUDGET=9000")) << env_file;
  EXPECT_EQ(std::getenv("KESTO_TOP_K"), nullptr);
  EXPECT_EQ(std::getenv("KESTO_AUDIT_FILE_BUDGET"), nullptr);
}

// The scope flags of the command line are what the tools report as the configuration, a new
// default project is persisted and reported, and neither reaches the process environment.
TEST_F(ProjectTools, ScopeFlagsAndANewDefaultProjectAreReportedButNotExported) {
  ScopedEnv project("KESTO_PROJECT", "billing-api");
  ScopedEnv environment("KESTO_ENVIRONMENT", std::nullopt);
  Value before;
  Value listed;
  Value written;
  Value listed_after;
  ASSERT_EQ(testing::serve_over_http(
                [&](int port) {
                  McpSession admin(port, kAdminKey);
                  before = admin.call("default_project", Value::object());
                  listed = admin.call("list_runtime_config", Value::object());
                  written = admin.call("default_project", Value{{"project", "ledger-2"}});
                  listed_after = admin.call("list_runtime_config", Value::object());
                },
                {"--project", "atlas", "--env", "prd"}),
            0);
  EXPECT_EQ(before["default_project"], "atlas") << before.dump();
  EXPECT_EQ(listed["readonly"]["KESTO_PROJECT"], "atlas") << listed.dump();
  EXPECT_EQ(listed["readonly"]["KESTO_ENVIRONMENT"], "prd");
  EXPECT_EQ(written["previous"], "atlas") << written.dump();
  EXPECT_EQ(written["default_project"], "ledger-2");
  EXPECT_EQ(written["persisted_to"], (work.path() / ".env").string());
  EXPECT_EQ(listed_after["readonly"]["KESTO_PROJECT"], "ledger-2") << listed_after.dump();
  EXPECT_TRUE(testing::contains(testing::read_file(work.path() / ".env"), "KESTO_PROJECT=ledger-2"));
  EXPECT_STREQ(std::getenv("KESTO_PROJECT"), "billing-api");
  EXPECT_EQ(std::getenv("KESTO_ENVIRONMENT"), nullptr);
}

}  // namespace
}  // namespace kesto::server
