// Work items whose front matter holds YAML's not-a-number and infinities (.nan, .inf, -.inf):
// after the real kesto-ingest stored them, the devops collection can still be listed, queried
// and exported, by the store itself and through the server's tools, and the other work items
// of the collection stay readable.

#include <cmath>
#include <map>
#include <set>

#include "kesto/core/json.hpp"
#include "kesto/core/process.hpp"
#include "kesto/stores/lance_store.hpp"
#include "support/ingest_home.hpp"
#include "support/stdio_session.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

class NonFiniteMetadata : public testing::IngestHomeTest {
 protected:
  void SetUp() override {
    IngestHomeTest::SetUp();
    const stdfs::path board = cwd / "board";
    write_file(board / "pbi" / "PBI-412.md",
               "---\n"
               "id: PBI-412\n"
               "title: Rechnungsexport nach DATEV\n"
               "work_item_type: Product Backlog Item\n"
               "state: Active\n"
               "effort: .nan\n"
               "remaining_work: .inf\n"
               "risk_delta: -.inf\n"
               "story_points: 5\n"
               "changed_date: 2024-03-18\n"
               "parent_id: 77\n"
               "---\n\n"
               "## Description\nDer monatliche Export der Rechnungen nach DATEV verliert Umlaute in den "
               "Buchungstexten. Siehe BUG-2291.\n");
    write_file(board / "bugs" / "BUG-2291.md",
               "---\n"
               "id: BUG-2291\n"
               "title: DATEV export drops umlauts\n"
               "work_item_type: Bug\n"
               "state: Resolved\n"
               "effort: 1.5\n"
               "changed_date: 2024-03-20\n"
               "parent_id: 77\n"
               "---\n\n"
               "## Repro\nExport an invoice for Müller GmbH; the booking text reads M?ller. Found while "
               "working on PBI-412.\n");
  }
};

TEST_F(NonFiniteMetadata, TheCollectionStaysReadableByTheStoreAndTheServer) {
  auto ingested = ingest({"devops", "--path", "board"});
  ASSERT_EQ(ingested.exit_code, 0) << ingested.err;

  auto devops = stores::LanceStore::open_existing(store, "001_dev_devops");
  ASSERT_TRUE(devops);

  std::map<std::string, Metadata> listed;
  for (const auto& hit : devops->list()) listed.emplace(hit.doc_id(), hit.metadata());
  ASSERT_EQ(listed.size(), 2u);
  const Metadata& pbi = listed.at("PBI-412");
  EXPECT_TRUE(std::isnan(pbi["effort"].get<double>()));
  EXPECT_EQ(pbi["remaining_work"].get<double>(), INFINITY);
  EXPECT_EQ(pbi["risk_delta"].get<double>(), -INFINITY);
  EXPECT_EQ(pbi["story_points"], 5);
  EXPECT_EQ(listed.at("BUG-2291")["effort"].get<double>(), 1.5);

  const ZoneBundle bundle = devops->export_zone();
  ASSERT_EQ(bundle.ids.size(), bundle.metadatas.size());
  std::set<std::string> exported;
  for (const auto& meta : bundle.metadatas) {
    exported.insert(meta["doc_id"].get<std::string>());
    if (meta["doc_id"] == "PBI-412") {
      EXPECT_EQ(meta["remaining_work"].get<double>(), INFINITY);
    }
  }
  EXPECT_EQ(exported, (std::set<std::string>{"BUG-2291", "PBI-412"}));

  auto served = testing::serve_stdio(
      env, cwd,
      testing::stdio_session(
          "nonfinite-test",
          {testing::tool_call(2, "list_devops", Value::object()),
           testing::tool_call(3, "query_devops", Value{{"question", "DATEV Export Umlaute"}, {"k", 5}}),
           testing::tool_call(4, "recent_devops", Value{{"hours", 24 * 365 * 100}})}));
  ASSERT_EQ(served.exit_code, 0) << served.err;

  auto replies = testing::replies_by_id(served.out);
  for (int id : {2, 3, 4}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(replies.count(id)) << served.out << served.err;
    const Value& result = replies[id]["result"];
    const std::string said = result.dump();
    EXPECT_FALSE(result["isError"].get<bool>()) << said;
    EXPECT_FALSE(result["structuredContent"].contains("error")) << said;
    EXPECT_NE(said.find("PBI-412"), std::string::npos) << said;
    EXPECT_NE(said.find("BUG-2291"), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace kesto
