// Work items as a board export writes them, with unquoted numeric ids and unquoted dates and
// times in several text forms, ingested by the real kesto-ingest and then listed through the
// server's tools: a parent id given as text finds children whose parent id was stored as a
// number, and recent changes are chosen and ordered by the instant they name.

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <set>

#include "kesto/core/clock.hpp"
#include "kesto/mcp/server.hpp"
#include "kesto/server/kesto_tools.hpp"
#include "kesto/server/state.hpp"
#include "kesto/stores/lance_store.hpp"
#include "kesto/system/registry.hpp"
#include "support/ingest_home.hpp"
#include "support/test_support.hpp"

namespace kesto::server {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

const std::string kModel = KESTO_TEST_FIXTURES "/models/tiny-bert";

// One exported work item. `parent` and `changed` are written into the YAML as they stand.
std::string work_item(const std::string& id, const std::string& type, const std::string& state,
                      const std::string& title, const std::string& parent, const std::string& changed) {
  std::string text = "---\nid: " + id + "\ntitle: " + title + "\nwork_item_type: " + type + "\nstate: " + state + "\n";
  if (!parent.empty()) text += "parent_id: " + parent + "\nparent_title: Offline-Modus für den Außendienst\n";
  text += "assigned_to: Jörg Müller <joerg.mueller@example.com>\narea_path: Atlas\\Mobile\\Sync\n";
  if (!changed.empty()) text += "changed_date: " + changed + "\n";
  text += "devops_url: https://dev.azure.com/contoso/Atlas/_workitems/edit/" + id + "\n---\n";
  text +=
      "## Beschreibung\n\nDer Außendienst arbeitet ohne Netz; Änderungen werden beim nächsten Kontakt "
      "abgeglichen. Siehe US-1042 und ADR-007.\n";
  return text;
}

// The id of a listed item as text, whether it was stored as a number or as text.
std::string id_text(const Value& id) {
  return id.is_string() ? id.get<std::string>() : id.dump();
}

class DevopsListing : public testing::IngestHomeTest {
 protected:
  void SetUp() override {
    IngestHomeTest::SetUp();
    const fs::path board = cwd / "board";
    // A Feature with a numeric id, its children and an item of another parent.
    write_file(board / "features" / "4211.md",
               work_item("4211", "Feature", "Active", "Offline-Modus für den Außendienst", "", "2026-10-20"));
    write_file(board / "stories" / "4212.md",
               work_item("4212", "User Story", "Active", "Aufträge offline anlegen", "4211", "2026-11-04"));
    write_file(board / "stories" / "4213.md", work_item("4213", "User Story", "New", "Konflikte beim Abgleich zeigen",
                                                        "4211", "2026-11-03T09:15:00Z"));
    write_file(board / "bugs" / "4214.md", work_item("4214", "Bug", "Active", "Abgleich verdoppelt Positionen", "4211",
                                                     "2026-11-03 10:15:00+02:00"));
    write_file(board / "tasks" / "4215.md",
               work_item("4215", "Task", "Closed", "Sync-Protokoll prüfen", "4300", "\"2026-11-03T07:00:00-01:00\""));
    write_file(board / "tasks" / "4216.md",
               work_item("4216", "Task", "Active", "Offline-Cache verschlüsseln", "4300", "2026-11-03"));
    write_file(board / "tasks" / "4217.md",
               work_item("4217", "Task", "Active", "Testgeräte bestellen", "4300", "2026-11-02T21:00:00Z"));
    write_file(board / "tasks" / "4218.md",
               work_item("4218", "Task", "Active", "Umlaute im Export prüfen", "\"4211\"", ""));
    // An item exported with the graph's prefix, under a parent named so too.
    write_file(board / "tasks" / "WI-4230.md",
               work_item("WI-4230", "Task", "New", "Übersetzung der Fehlermeldungen", "WI-4211", ""));
    write_file(board / "tasks" / "4220.md",
               work_item("4220", "Task", "Active", "Zeitstempel mit Bruchteil", "4300", "2026-11-03T08:05:30.5Z"));
    auto run = ingest({"devops", "--path", "board"});
    ASSERT_EQ(run.exit_code, 0) << run.err;

    std::vector<std::pair<std::string, Value>> values{{"persist_dir", store.string()},
                                                      {"project", "demo-project"},
                                                      {"environment", "dev"},
                                                      {"embed_model", kModel},
                                                      {"code_embed_model", kModel},
                                                      {"rerank_enabled", false},
                                                      {"query_expansion_enabled", false},
                                                      {"query_cache_ttl", 0},
                                                      {"graph_enabled", false}};
    Settings settings = Settings::build(SettingsSources{values, std::vector<fs::path>{}});
    state.set_settings(settings);
    state.set_system(state.build(settings));
    state.set_local_transport(true);
    server = make_server(state);
  }

  Value call(const std::string& tool, const Value& arguments) {
    mcp::RequestContext local;
    Value result = server->tools().call(tool, arguments, local);
    EXPECT_FALSE(result["isError"].get<bool>()) << result.dump();
    return result["structuredContent"];
  }

  ServerState state;
  std::unique_ptr<mcp::McpServer> server;
};

TEST_F(DevopsListing, ParentIdGivenAsTextFindsNumericAndTextParents) {
  struct Case {
    Value arguments;
    std::set<std::string> ids;
  };
  const std::vector<Case> cases{
      {Value{{"parent_id", "4211"}}, {"4212", "4213", "4214", "4218", "WI-4230"}},
      {Value{{"parent_id", "WI-4211"}}, {"4212", "4213", "4214", "4218", "WI-4230"}},
      {Value{{"parent_id", " wi-4211 "}}, {"4212", "4213", "4214", "4218", "WI-4230"}},
      {Value{{"parent_id", "4211"}, {"state", "Active"}}, {"4212", "4214", "4218"}},
      {Value{{"parent_id", "4211"}, {"work_item_type", "Bug"}}, {"4214"}},
      {Value{{"parent_id", "4300"}}, {"4215", "4216", "4217", "4220"}},
      {Value{{"parent_id", "04211"}}, {}},
      {Value{{"parent_id", "9999"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    Value listed = call("list_devops", c.arguments);
    std::set<std::string> ids;
    for (const Value& item : listed["items"]) ids.insert(id_text(item["id"]));
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(listed["count"], c.ids.size());
    EXPECT_EQ(listed["filters"]["parent_id"], c.arguments["parent_id"]);
  }
  Value children = call("list_devops", Value{{"parent_id", "4211"}, {"work_item_type", "Bug"}});
  ASSERT_EQ(children["items"].size(), 1u);
  const Value& bug = children["items"][0];
  EXPECT_EQ(bug["title"], "Abgleich verdoppelt Positionen");
  EXPECT_EQ(bug["parent_title"], "Offline-Modus für den Außendienst");
  EXPECT_EQ(bug["devops_url"], "https://dev.azure.com/contoso/Atlas/_workitems/edit/4214");
}

// "11" and "WI-11" name one work item, whichever form the board exported.
TEST_F(DevopsListing, AWorkItemIsFoundExactlyByItsNumberOrItsPrefixedId) {
  struct Case {
    std::string asked;
    std::string matched;
  };
  for (const Case& c : std::vector<Case>{{"4212", "4212"},
                                         {"WI-4212", "4212"},
                                         {"wi-4212", "4212"},
                                         {"WI-4230", "WI-4230"},
                                         {"4230", "WI-4230"},
                                         {" 4230 ", "WI-4230"}}) {
    SCOPED_TRACE(c.asked);
    Value found = call("get_devops_item", Value{{"work_item_id", c.asked}});
    EXPECT_EQ(found["match"], "exact") << found.dump();
    EXPECT_EQ(found["matched_id"], c.matched);
    ASSERT_EQ(found["hits"].size(), 1u);
    EXPECT_EQ(found["hits"][0]["doc_id"], c.matched);
  }
  for (const char* unknown : {"9999", "WI-9999", "04212"}) {
    Value found = call("get_devops_item", Value{{"work_item_id", unknown}});
    EXPECT_EQ(found["match"], "semantic_fallback") << unknown;
  }
}

TEST_F(DevopsListing, RecentChangesAreChosenAndOrderedByTheirInstant) {
  // A look-back whose cut-off falls in the hour before 2026-11-03T01:30:00Z.
  std::tm anchor{};
  anchor.tm_year = 2026 - 1900;
  anchor.tm_mon = 10;
  anchor.tm_mday = 3;
  anchor.tm_hour = 1;
  anchor.tm_min = 30;
  const double since_anchor = now_seconds() - static_cast<double>(timegm(&anchor));
  const auto hours = static_cast<std::int64_t>(std::ceil(since_anchor / 3600.0));

  Value recent = call("recent_devops", Value{{"hours", hours}, {"limit", 50}});
  std::vector<std::string> ids;
  for (const Value& item : recent["items"]) ids.push_back(id_text(item["id"]));
  // 4212 (midnight of 4 November), 4213 09:15Z, 4214 08:15Z, 4220 08:05:30.5Z, 4215 08:00Z;
  // 4216 (midnight of 3 November), 4217 and 4218 (no change date) are older or undated.
  EXPECT_EQ(ids, (std::vector<std::string>{"4212", "4213", "4214", "4220", "4215"})) << recent.dump();
  EXPECT_EQ(recent["count"], 5);
  EXPECT_EQ(recent["hours"], hours);
  const std::string since = recent["since"].get<std::string>();
  EXPECT_EQ(since.size(), 20u) << since;
  EXPECT_TRUE(since.starts_with("2026-11-03T00:") || since.starts_with("2026-11-03T01:")) << since;

  Value first_two = call("recent_devops", Value{{"hours", hours}, {"limit", 2}});
  ASSERT_EQ(first_two["items"].size(), 2u);
  EXPECT_EQ(id_text(first_two["items"][0]["id"]), "4212");
  EXPECT_EQ(id_text(first_two["items"][1]["id"]), "4213");
}

// A board far larger than one listing: 6,000 more work items, of which only the last 10 written
// changed recently. The look-back finds exactly those, whatever their place in the store, and
// says so when more rows changed than one listing takes.
TEST_F(DevopsListing, RecentChangesAreFoundAmongManyRows) {
  const std::string collection = system::open_registry(store).get("demo-project")->id + "_dev_devops";
  const std::size_t width =
      stores::vectordb::Database(store).open_table(stores::LanceStore::table_name_for(collection)).dimension();
  const auto now = static_cast<std::time_t>(now_seconds());
  std::vector<Chunk> chunks;
  std::vector<Vector> vectors;
  for (int n = 1; n <= 6000; ++n) {
    const std::string id = std::to_string(50000 + n);
    const bool recent = n > 5990;
    // Old items changed over the spring of 2025, each at its own minute.
    const std::string changed = recent ? utc_timestamp(now - 3600 + (n - 5990)) : utc_timestamp(1741000000 + 60 * n);
    Metadata meta{{"id", id},
                  {"title", "Wartungsauftrag " + id + " für Übergabestation"},
                  {"work_item_type", "Task"},
                  {"state", recent ? "Active" : "Closed"},
                  {"changed_date", changed}};
    chunks.emplace_back(id + "::chunk-0", id, "Prüfung der Übergabestation " + id, meta);
    Vector v(width, 0.0f);
    v[static_cast<std::size_t>(n) % width] = 1.0f;
    vectors.push_back(std::move(v));
  }
  stores::LanceStore(store, collection, width).upsert(chunks, vectors);

  Value recent = call("recent_devops", Value{{"hours", 2}, {"limit", 50}});
  std::vector<std::string> ids;
  for (const Value& item : recent["items"]) ids.push_back(id_text(item["id"]));
  std::vector<std::string> expected;
  for (int n = 6000; n > 5990; --n) expected.push_back(std::to_string(50000 + n));
  EXPECT_EQ(ids, expected) << recent.dump();
  EXPECT_EQ(recent["count"], 10);
  EXPECT_FALSE(recent.contains("truncated")) << recent.dump();

  // Every row changed within the century: the listing says that it took only the newest.
  Value all = call("recent_devops", Value{{"hours", 876000}, {"limit", 20}});
  ASSERT_EQ(all["items"].size(), 20u);
  EXPECT_EQ(id_text(all["items"][0]["id"]), "56000");
  EXPECT_EQ(all["truncated"], true) << all.dump();
  EXPECT_NE(all["note"].get<std::string>().find("5000"), std::string::npos) << all.dump();
}

}  // namespace
}  // namespace kesto::server
