// ingest_document of an id that is stored already: the new text replaces the old document
// whole, chunks the new version no longer has included.

#include <gtest/gtest.h>

#include "kesto/mcp/server.hpp"
#include "kesto/server/kesto_tools.hpp"
#include "kesto/server/state.hpp"
#include "kesto/stores/lance_store.hpp"
#include "kesto/system/factory.hpp"
#include "support/test_support.hpp"

namespace kesto::server {
namespace {

namespace fs = std::filesystem;

const std::string kModel = KESTO_TEST_FIXTURES "/models/tiny-bert";

class IngestDocumentReplace : public testing::IsolatedHomeTest {
 protected:
  fs::path store = work.path() / "kesto-home" / "data";

  Settings settings() {
    std::vector<std::pair<std::string, Value>> values{{"persist_dir", store.string()},
                                                      {"project", "atlas"},
                                                      {"environment", "dev"},
                                                      {"embed_model", kModel},
                                                      {"code_embed_model", ""},
                                                      {"rerank_enabled", false},
                                                      {"query_expansion_enabled", false},
                                                      {"query_cache_ttl", 0}};
    return Settings::build(SettingsSources{values, std::vector<fs::path>{}});
  }
};

TEST_F(IngestDocumentReplace, ALaterTextReplacesTheWholeDocument) {
  ServerState state;
  state.set_settings(settings());
  state.set_system(state.build(settings()));
  state.set_local_transport(true);
  auto mcp = make_server(state);
  auto ingest = [&](const std::string& text) {
    mcp::RequestContext local;
    Value result = mcp->tools().call(
        "ingest_document", Value{{"text", text}, {"doc_id", "ADR-007"}, {"title", "Idempotent booking"}}, local);
    EXPECT_FALSE(result["isError"].get<bool>()) << result.dump();
    EXPECT_EQ(result["structuredContent"]["ingested"], "ADR-007") << result.dump();
  };

  std::string long_text;
  for (int i = 0; i < 30; ++i) {
    long_text += "## Rule " + std::to_string(i) +
                 "\nAlte Fassung: a retry with the same key (see BUG-2291) books the payment once; the ledger "
                 "keeps the first booking and answers later attempts with it.\n\n";
  }
  ingest(long_text);
  auto chunks = [&] { return stores::LanceStore::open_existing(store, "001_dev_specs")->document_chunks("ADR-007"); };
  ASSERT_GT(chunks().size(), 1u) << "the first version spans several chunks";

  ingest("## Decision\nNeue Fassung: payments are booked idempotently.");
  auto now = chunks();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].text().find("Neue Fassung"), std::string::npos);
}

}  // namespace
}  // namespace kesto::server
