// Whole-document reads over MCP answer at most the read cap of text, say so when they cut, and
// leave an answer that fits as it was.

#include <gtest/gtest.h>

#include "kesto/mcp/server.hpp"
#include "kesto/server/hits.hpp"
#include "kesto/server/kesto_tools.hpp"
#include "kesto/server/read_cap.hpp"
#include "kesto/server/state.hpp"
#include "kesto/system/factory.hpp"
#include "support/test_support.hpp"

namespace kesto::server {
namespace {

namespace fs = std::filesystem;

const std::string kModel = KESTO_TEST_FIXTURES "/models/tiny-bert";

Settings with_read_cap(std::int64_t bytes) {
  return Settings().with_values({{"max_read_bytes", Value(bytes)}});
}

TEST(ReadCap, CutsWholeDocumentsAtACharacterBoundaryAndSaysSo) {
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    std::int64_t cap;
    std::vector<std::string> kept;  // texts of the hits handed back
    bool cut;
  };
  const std::string umlauts = "Grüße aus Köln";  // "ü" and "ß" are two bytes each
  std::vector<Case> cases{
      {"fits",
       {"# US-1042 — Checkout retries\n\nAs a shopper I retry."},
       1000,
       {"# US-1042 — Checkout retries\n\nAs a shopper I retry."},
       false},
      {"exactly at the cap", {"abcdef"}, 6, {"abcdef"}, false},
      {"one byte over", {"abcdefg"}, 6, {"abcdef"}, true},
      {"inside a two-byte character", {umlauts}, 3, {"Gr"}, true},
      {"after a two-byte character", {umlauts}, 4, {"Grü"}, true},
      {"inside a three-byte character", {"a—b"}, 2, {"a"}, true},
      {"across hits", {"abcd", "efgh", "ijkl"}, 6, {"abcd", "ef"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Hit> hits;
    for (const auto& t : c.texts) hits.emplace_back("US-1042", "US-1042", t, 1.0, Metadata{{"kind", "story"}});
    Value answer = Value::object();
    std::vector<Hit> kept = cap_whole_document(hits, with_read_cap(c.cap), answer);
    std::vector<std::string> texts;
    for (const auto& h : kept) texts.push_back(h.text());
    EXPECT_EQ(texts, c.kept);
    if (!kept.empty()) {
      EXPECT_EQ(kept[0].metadata()["kind"], "story");
    }
    EXPECT_EQ(answer.contains("truncated"), c.cut) << answer.dump();
    if (c.cut) {
      std::size_t total = 0, returned = 0;
      for (const auto& t : c.texts) total += t.size();
      for (const auto& t : c.kept) returned += t.size();
      EXPECT_EQ(answer["truncated"], true);
      EXPECT_EQ(answer["total_bytes"], total);
      EXPECT_EQ(answer["returned_bytes"], returned);
      EXPECT_NE(answer["note"].get<std::string>().find("cut after the first " + std::to_string(returned)),
                std::string::npos);
    }
  }
}

class ReadCapServer : public testing::IsolatedHomeTest {
 protected:
  fs::path store = work.path() / "kesto-home" / "data";

  Settings settings(std::int64_t read_cap, bool wrap) {
    std::vector<std::pair<std::string, Value>> values{{"persist_dir", store.string()},
                                                      {"project", "atlas"},
                                                      {"environment", "dev"},
                                                      {"embed_model", kModel},
                                                      {"code_embed_model", ""},
                                                      {"rerank_enabled", false},
                                                      {"query_expansion_enabled", false},
                                                      {"query_cache_ttl", 0},
                                                      {"graph_enabled", false},
                                                      {"max_read_bytes", read_cap},
                                                      {"wrap_untrusted", wrap}};
    return Settings::build(SettingsSources{values, std::vector<fs::path>{}});
  }

  Value get_spec(const Settings& s, const std::string& id) {
    ServerState state;
    state.set_settings(s);
    state.set_system(state.build(s));
    state.set_local_transport(true);
    auto mcp = make_server(state);
    mcp::RequestContext local;
    Value result = mcp->tools().call("get_spec", Value{{"spec_id", id}}, local);
    EXPECT_FALSE(result["isError"].get<bool>()) << result.dump();
    return result["structuredContent"];
  }
};

TEST_F(ReadCapServer, GetSpecAnswersAtMostTheReadCap) {
  std::string long_body = "## User Story\n";
  for (int i = 0; i < 300; ++i)
    long_body += "Eine Wiederholung bucht nicht doppelt — Schritt " + std::to_string(i) + ".\n";
  {
    system::KestoSystem writer =
        system::build_system(settings(1000, false), system::BuildOptions{.auto_register = true});
    writer.specs->ingest(documents_from({Document("US-1042", long_body, Metadata{{"kind", "story"}}),
                                         Document("ADR-007", "## Decision\nUTF-8 everywhere.", Metadata{})}));
  }
  for (bool wrap : {false, true}) {
    SCOPED_TRACE(wrap ? "wrapped" : "plain");
    Value cut = get_spec(settings(1000, wrap), "US-1042");
    ASSERT_EQ(cut["match"], "exact");
    ASSERT_EQ(cut["hits"].size(), 1u);
    const std::string text = cut["hits"][0]["text"].get<std::string>();
    const std::size_t markers = wrap ? std::string(untrusted_open).size() + std::string(untrusted_close).size() : 0;
    EXPECT_LE(text.size(), 1000u + markers);
    EXPECT_GT(text.size(), 990u + markers);
    if (wrap) {
      EXPECT_EQ(text.substr(text.size() - std::string(untrusted_close).size()), untrusted_close);
    }
    EXPECT_EQ(cut["truncated"], true);
    EXPECT_GT(cut["total_bytes"].get<std::size_t>(), 10000u);
    EXPECT_EQ(cut["returned_bytes"].get<std::size_t>(), text.size() - markers);

    Value whole = get_spec(settings(1000, wrap), "ADR-007");
    EXPECT_EQ(whole["match"], "exact");
    EXPECT_FALSE(whole.contains("truncated"));
    EXPECT_NE(whole["hits"][0]["text"].get<std::string>().find("UTF-8 everywhere."), std::string::npos);
  }
  // With the default cap the whole document comes back.
  Value full = get_spec(settings(Settings().max_read_bytes, false), "US-1042");
  EXPECT_FALSE(full.contains("truncated"));
  EXPECT_NE(full["hits"][0]["text"].get<std::string>().find("Schritt 299."), std::string::npos);
}

}  // namespace
}  // namespace kesto::server
