// The server's tools that change a zone report the real snapshot result, and rollback_zone
// brings a flushed zone back from the container.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kesto/mcp/server.hpp"
#include "kesto/server/kesto_tools.hpp"
#include "kesto/server/state.hpp"
#include "kesto/snapshots/blob_store.hpp"
#include "kesto/snapshots/snapshot_config.hpp"
#include "kesto/stores/lance_store.hpp"
#include "kesto/system/factory.hpp"
#include "support/azurite.hpp"
#include "support/test_support.hpp"

namespace kesto::server {
namespace {

namespace fs = std::filesystem;
using kesto::testing::ScopedEnv;

const std::string kModel = KESTO_TEST_FIXTURES "/models/tiny-bert";

class SnapshotTools : public testing::IsolatedHomeTest {
 protected:
  fs::path store = work.path() / "kesto-home" / "data";
  std::vector<std::unique_ptr<ScopedEnv>> env;
  ServerState state;
  std::unique_ptr<mcp::McpServer> mcp;

  void SetUp() override {
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"KESTO_PERSIST_DIR", store.string()},
                                                          {"KESTO_PROJECT", "atlas"},
                                                          {"KESTO_ENVIRONMENT", "dev"},
                                                          {"KESTO_EMBED_MODEL", kModel},
                                                          {"KESTO_CODE_EMBED_MODEL", ""},
                                                          {"KESTO_RERANK_ENABLED", "0"},
                                                          {"KESTO_QUERY_EXPANSION_ENABLED", "0"},
                                                          {"KESTO_QUERY_CACHE_TTL", "0"}}) {
      env.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    Settings settings = load_settings();
    state.set_settings(settings);
    state.set_system(state.build(settings));
    state.set_local_transport(true);
    mcp = make_server(state);
  }

  Value call(const std::string& tool, const Value& arguments) {
    mcp::RequestContext local;
    Value result = mcp->tools().call(tool, arguments, local);
    EXPECT_FALSE(result["isError"].get<bool>()) << result.dump();
    return result["structuredContent"];
  }

  std::int64_t specs_rows() { return stores::LanceStore::open_existing(store, "001_dev_specs")->count_rows(); }
};

TEST_F(SnapshotTools, SnapshotsOffAreReportedAsNoSnapshot) {
  Value ingested =
      call("ingest_document", Value{{"text", "## Decision\nPayments are booked idempotently."}, {"doc_id", "ADR-007"}});
  EXPECT_EQ(ingested["snapshot"], false);
  Value flushed = call("flush_axis", Value{{"axis", "specs"}});
  EXPECT_EQ(flushed["snapshot"], false);
  EXPECT_EQ(call("rollback_zone", Value{{"zone", "specs"}}),
            (Value{{"error", "snapshots disabled (KESTO_SNAPSHOT_ENABLED not set)"}, {"zone", "specs"}}));
  EXPECT_EQ(call("rollback_zone", Value{{"zone", "graph"}}),
            (Value{{"error", "rollback_zone supports specs|bugs|devops|code live; got graph"}}));
}

TEST_F(SnapshotTools, FlushedZoneComesBackThroughRollback) {
  testing::Azurite service(testing::Azurite::Service::Blob);
  if (!service.installed()) GTEST_SKIP() << "the npm test peers (Azurite) are not installed";
  ASSERT_TRUE(service.ready()) << service.log();
  ScopedEnv enabled("KESTO_SNAPSHOT_ENABLED", "1");
  ScopedEnv connection("KESTO_SNAPSHOT_CONNECTION_STRING", service.connection_string());

  Value ingested =
      call("ingest_document", Value{{"text", "## Decision\nPayments are booked idempotently."}, {"doc_id", "ADR-007"}});
  EXPECT_EQ(ingested["snapshot"], true) << ingested.dump();
  ASSERT_GT(specs_rows(), 0);

  Value flushed = call("flush_axis", Value{{"axis", "specs"}});
  EXPECT_EQ(flushed["snapshot"], true) << flushed.dump();
  EXPECT_EQ(specs_rows(), 0);

  EXPECT_EQ(call("rollback_zone", Value{{"zone", "specs"}}), (Value{{"rolled_back", true}, {"zone", "specs"}}));
  EXPECT_GT(specs_rows(), 0);
}

// A session on another environment than the server's own has its zones backed up under its own
// prefix, never filed as the server's environment.
TEST_F(SnapshotTools, SessionScopeIsBackedUpUnderItsOwnPrefix) {
  testing::Azurite service(testing::Azurite::Service::Blob);
  if (!service.installed()) GTEST_SKIP() << "the npm test peers (Azurite) are not installed";
  ASSERT_TRUE(service.ready()) << service.log();
  ScopedEnv enabled("KESTO_SNAPSHOT_ENABLED", "1");
  ScopedEnv connection("KESTO_SNAPSHOT_CONNECTION_STRING", service.connection_string());

  call("use_environment", Value{{"environment", "qa1"}});
  Value ingested =
      call("ingest_document", Value{{"text", "## Decision\nRetries reuse the booking key."}, {"doc_id", "ADR-009"}});
  EXPECT_EQ(ingested["snapshot"], true) << ingested.dump();
  auto container = snapshots::open_container(snapshots::SnapshotConfig::from_env());
  auto qa1 = container->get("atlas/qa1/zones/specs/current.jsonl.gz");
  ASSERT_TRUE(qa1);
  EXPECT_NE(qa1->size(), 20u);
  EXPECT_EQ(container->get("atlas/dev/zones/specs/current.jsonl.gz"), std::nullopt);
  // The session's rollback works on the session's blobs, which hold two versions by now.
  EXPECT_EQ(call("ingest_document", Value{{"text", "## Decision\nRetries reuse the booking key (revised)."},
                                          {"doc_id", "ADR-009"}})["snapshot"],
            true);
  EXPECT_EQ(call("rollback_zone", Value{{"zone", "specs"}}), (Value{{"rolled_back", true}, {"zone", "specs"}}));
  EXPECT_EQ(container->get("atlas/qa1/zones/specs/current.jsonl.gz"), qa1);

  // An explicit prefix would file the session's zones as the server's own: no backup then.
  ScopedEnv prefix("KESTO_SNAPSHOT_PREFIX", "team/atlas");
  Value again = call("ingest_document",
                     Value{{"text", "## Decision\nRetries reuse the booking key twice."}, {"doc_id", "ADR-009"}});
  EXPECT_EQ(again["snapshot"], false) << again.dump();
  EXPECT_EQ(container->get("team/atlas/zones/specs/current.jsonl.gz"), std::nullopt);
  EXPECT_EQ(call("rollback_zone", Value{{"zone", "specs"}})["error"],
            "zone 'specs' of atlas/qa1 has no snapshots of its own: KESTO_SNAPSHOT_PREFIX holds the server's own "
            "project");
}

}  // namespace
}  // namespace kesto::server
