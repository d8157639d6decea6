// What documents declare in the graph, and taking it back: own nodes against placeholders,
// pruning that leaves other documents' links alone, databases of an earlier version, and the
// batch ingest that hands the declarations over.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kesto/core/log.hpp"
#include "kesto/graph/ingest.hpp"
#include "kesto/graph/sqlite_store.hpp"
#include "support/test_support.hpp"

namespace kesto::graph {
namespace {

namespace stdfs = std::filesystem;

using EdgeKey = std::tuple<std::string, std::string, std::string>;  // from, to, type
struct NodeRow {
  std::string type;
  std::string label;
  std::string attrs;
  bool placeholder;
  friend bool operator==(const NodeRow&, const NodeRow&) = default;
};
std::ostream& operator<<(std::ostream& os, const NodeRow& n) {
  return os << "{" << n.type << ", '" << n.label << "', " << n.attrs << (n.placeholder ? ", placeholder}" : ", own}");
}

DeclaredNode own(const std::string& id, const std::string& type, const std::string& label,
                 Metadata attrs = empty_metadata()) {
  return DeclaredNode{GraphNode(id, type, label, std::move(attrs)), false};
}
DeclaredNode named(const std::string& id, const std::string& type, const std::string& label = "",
                   Metadata attrs = empty_metadata()) {
  return DeclaredNode{GraphNode(id, type, label, std::move(attrs)), true};
}
DeclaredEdge declared(const std::string& from, const std::string& to, const std::string& type,
                      std::vector<std::string> by) {
  return DeclaredEdge{GraphEdge(from, to, type), std::move(by)};
}

std::map<std::string, NodeRow> node_rows(SqliteGraphStore& store) {
  std::map<std::string, NodeRow> out;
  for (const auto& row : store.conn().fetch_all("SELECT id, type, label, attrs, placeholder FROM nodes")) {
    out[row[0].get<std::string>()] = {row[1].get<std::string>(), row[2].get<std::string>(), row[3].get<std::string>(),
                                      row[4].get<std::int64_t>() != 0};
  }
  return out;
}

std::set<EdgeKey> edge_keys(SqliteGraphStore& store) {
  std::set<EdgeKey> out;
  for (const auto& row : store.conn().fetch_all("SELECT from_id, to_id, type FROM edges")) {
    out.emplace(row[0].get<std::string>(), row[1].get<std::string>(), row[2].get<std::string>());
  }
  return out;
}

// --- Own nodes and placeholders ---------------------------------------------------------------

TEST(DeclaredNodes, APlaceholderNeverOverwritesAnOwnNodeAndOnlyARicherOneAnother) {
  struct Case {
    const char* name;
    std::vector<DeclaredNode> before;  // empty: nothing stored
    bool before_untracked;             // written by upsert_nodes instead
    DeclaredNode incoming;
    NodeRow expected;
  };
  const Metadata bug_attrs = {{"kind", "bug"}, {"severity", "high"}};
  const std::vector<Case> cases = {
      {"a new placeholder is stored", {}, false, named("BUG-2291", "Bug"), {"Bug", "", "{}", true}},
      {"an own node keeps its label and attrs",
       {own("BUG-2291", "Bug", "Token survives logout", bug_attrs)},
       false,
       named("BUG-2291", "Unknown"),
       {"Bug", "Token survives logout", R"({"kind": "bug", "severity": "high"})", false}},
      {"an own node with nothing to tell still wins",
       {own("WI-7", "WorkItem", "")},
       false,
       named("WI-7", "WorkItem", "Sprint goals", {{"state", "Active"}}),
       {"WorkItem", "", "{}", false}},
      {"a node of an untracked writer counts as own",
       {own("EPIC-12", "Epic", "Sessions sûres")},
       true,
       named("EPIC-12", "Epic"),
       {"Epic", "Sessions sûres", "{}", false}},
      {"an own node replaces a placeholder",
       {named("BUG-2291", "Bug")},
       false,
       own("BUG-2291", "Bug", "Token survives logout", bug_attrs),
       {"Bug", "Token survives logout", R"({"kind": "bug", "severity": "high"})", false}},
      {"an own node replaces an own node, even with less",
       {own("US-1042", "Spec", "Logout", {{"kind", "story"}})},
       false,
       own("US-1042", "Spec", ""),
       {"Spec", "", "{}", false}},
      {"a richer placeholder replaces a placeholder",
       {named("FILE-src/auth/session.ts", "File")},
       false,
       named("FILE-src/auth/session.ts", "File", "src/auth/session.ts"),
       {"File", "src/auth/session.ts", "{}", true}},
      {"an equally rich placeholder leaves the first",
       {named("FILE-src/auth/session.ts", "File", "src/auth/session.ts")},
       false,
       named("FILE-src/auth/session.ts", "File", "session.ts"),
       {"File", "src/auth/session.ts", "{}", true}},
      {"a poorer placeholder leaves the first",
       {named("PERSON-aino", "Person", "Aino Mäkelä")},
       false,
       named("PERSON-aino", "Unknown"),
       {"Person", "Aino Mäkelä", "{}", true}},
  };
  for (const auto& c : cases) {
    kesto::testing::TempDir dir;
    SqliteGraphStore store(dir.path());
    if (c.before_untracked) {
      for (const auto& n : c.before) store.upsert_nodes({n.node});
    } else if (!c.before.empty()) {
      store.upsert_declared("specs", c.before, {});
    }
    store.upsert_declared("bugs", {c.incoming}, {});
    auto rows = node_rows(store);
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows.begin()->second, c.expected) << c.name;
  }
}

TEST(DeclaredNodes, AnEdgeWithoutItsEndpointsIsSkippedAndAReadOnlyStoreRefuses) {
  kesto::testing::TempDir dir;
  SqliteGraphStore store(dir.path());
  LogCapture capture;
  store.upsert_declared(
      "bugs", {own("BUG-1", "Bug", "Crash"), named("FILE-a.ts", "File", "a.ts")},
      {declared("BUG-1", "FILE-a.ts", "touches", {"BUG-1"}), declared("BUG-1", "WI-404", "blocks", {"BUG-1"})});
  EXPECT_EQ(edge_keys(store), (std::set<EdgeKey>{{"BUG-1", "FILE-a.ts", "touches"}}));
  EXPECT_TRUE(capture.contains("skipping edge BUG-1 -[blocks]-> WI-404: one or both endpoints missing"));
  EXPECT_EQ(store.conn().fetch_all("SELECT scope, origin FROM edge_origins").size(), 1u);

  SqliteGraphStore read_only(dir.path(), /*read_only=*/true);
  try {
    read_only.upsert_declared("bugs", {own("BUG-2", "Bug", "")}, {});
    ADD_FAILURE() << "the write was not refused";
  } catch (const GraphDbError& e) {
    EXPECT_STREQ(e.what(), "attempt to write a readonly database");
  }
  try {
    read_only.prune_documents("bugs", {"BUG-1"});
    ADD_FAILURE() << "the prune was not refused";
  } catch (const GraphDbError& e) {
    EXPECT_STREQ(e.what(), "attempt to write a readonly database");
  }
}

// --- Pruning ----------------------------------------------------------------------------------

// The graph of a story, its epic, a bug and a source file, each written by its own axis, as
// the batch ingest writes it.
void declare_corpus(SqliteGraphStore& store) {
  store.upsert_declared("specs",
                        {own("US-1042", "Spec", "Logout ends every session", {{"kind", "story"}}),
                         own("EPIC-12", "Epic", "Sessions sûres", {{"kind", "epic"}}), named("BUG-2291", "Bug")},
                        {declared("US-1042", "EPIC-12", "references", {"US-1042"}),
                         declared("US-1042", "BUG-2291", "references", {"US-1042"})});
  store.upsert_declared(
      "bugs",
      {own("BUG-2291", "Bug", "Token survives logout", {{"kind", "bug"}}),
       named("FILE-src/auth/session.ts", "File", "src/auth/session.ts"), named("PERSON-aino", "Person", "Aino Mäkelä")},
      {declared("BUG-2291", "FILE-src/auth/session.ts", "touches", {"BUG-2291"}),
       declared("PERSON-aino", "BUG-2291", "affects", {"BUG-2291"})});
  store.upsert_declared(
      "code",
      {own("FILE-src/auth/session.ts", "File", "session.ts", {{"language", "typescript"}}), named("BUG-2291", "Bug")},
      {declared("FILE-src/auth/session.ts", "BUG-2291", "references", {"FILE-src/auth/session.ts"})});
}

TEST(PruneDocuments, TakesBackOnlyWhatTheDocumentsDeclared) {
  const std::set<EdgeKey> all = {{"US-1042", "EPIC-12", "references"},
                                 {"US-1042", "BUG-2291", "references"},
                                 {"BUG-2291", "FILE-src/auth/session.ts", "touches"},
                                 {"PERSON-aino", "BUG-2291", "affects"},
                                 {"FILE-src/auth/session.ts", "BUG-2291", "references"}};
  auto without = [&](std::initializer_list<EdgeKey> gone) {
    std::set<EdgeKey> out = all;
    for (const auto& e : gone) out.erase(e);
    return out;
  };
  struct Prune {
    std::string scope;
    std::vector<std::string> ids;
  };
  struct Case {
    const char* name;
    std::vector<Prune> prunes;
    std::int64_t count;  // of the last prune
    std::set<EdgeKey> edges;
    std::map<std::string, bool> placeholder_of;  // the nodes left and whether each is a placeholder
  };
  const std::vector<Case> cases = {
      {"the bug: its own links go, the story's and the code's stay, the person goes",
       {{"bugs", {"BUG-2291"}}},
       1,
       without({{"BUG-2291", "FILE-src/auth/session.ts", "touches"}, {"PERSON-aino", "BUG-2291", "affects"}}),
       {{"US-1042", false}, {"EPIC-12", false}, {"BUG-2291", true}, {"FILE-src/auth/session.ts", false}}},
      {"the story: nothing points at it, so it goes; the epic is a document of its own",
       {{"specs", {"US-1042"}}},
       1,
       without({{"US-1042", "EPIC-12", "references"}, {"US-1042", "BUG-2291", "references"}}),
       {{"EPIC-12", false}, {"BUG-2291", false}, {"FILE-src/auth/session.ts", false}, {"PERSON-aino", true}}},
      {"the code file: the bug still touches it",
       {{"code", {"FILE-src/auth/session.ts"}}},
       1,
       without({{"FILE-src/auth/session.ts", "BUG-2291", "references"}}),
       {{"US-1042", false},
        {"EPIC-12", false},
        {"BUG-2291", false},
        {"FILE-src/auth/session.ts", true},
        {"PERSON-aino", true}}},
      {"the same id from another axis takes nothing of the bugs axis",
       {{"devops", {"BUG-2291"}}},
       1,
       all,
       {{"US-1042", false},
        {"EPIC-12", false},
        {"BUG-2291", false},
        {"FILE-src/auth/session.ts", false},
        {"PERSON-aino", true}}},
      {"ids without nodes and empty ids",
       {{"bugs", {"BUG-404", "", "BUG-404"}}},
       2,
       all,
       {{"US-1042", false},
        {"EPIC-12", false},
        {"BUG-2291", false},
        {"FILE-src/auth/session.ts", false},
        {"PERSON-aino", true}}},
      {"story, bug and file one after the other: only the own nodes nobody named are left",
       {{"specs", {"US-1042"}}, {"bugs", {"BUG-2291"}}, {"code", {"FILE-src/auth/session.ts"}}},
       1,
       {},
       {{"EPIC-12", false}}},
      {"all of them in one call",
       {{"bugs", {"BUG-2291", "US-1042"}}},
       2,
       without({{"BUG-2291", "FILE-src/auth/session.ts", "touches"}, {"PERSON-aino", "BUG-2291", "affects"}}),
       {{"US-1042", false}, {"EPIC-12", false}, {"BUG-2291", true}, {"FILE-src/auth/session.ts", false}}},
  };
  for (const auto& c : cases) {
    kesto::testing::TempDir dir;
    SqliteGraphStore store(dir.path());
    declare_corpus(store);
    std::int64_t count = -1;
    for (const auto& p : c.prunes) count = store.prune_documents(p.scope, p.ids);
    EXPECT_EQ(count, c.count) << c.name;
    EXPECT_EQ(edge_keys(store), c.edges) << c.name;
    std::map<std::string, bool> placeholder_of;
    for (const auto& [id, row] : node_rows(store)) placeholder_of[id] = row.placeholder;
    EXPECT_EQ(placeholder_of, c.placeholder_of) << c.name;
    for (const auto& [from, to, type] : edge_keys(store)) {
      EXPECT_TRUE(placeholder_of.count(from) && placeholder_of.count(to)) << c.name << ": " << from << " " << to;
    }
  }
}

TEST(PruneDocuments, ADemotedNodeKeepsItsTypeAndTakesTheNextOwnNode) {
  kesto::testing::TempDir dir;
  SqliteGraphStore store(dir.path());
  declare_corpus(store);
  EXPECT_EQ(store.prune_documents("bugs", {"BUG-2291"}), 1);
  EXPECT_EQ(node_rows(store).at("BUG-2291"), (NodeRow{"Bug", "", "{}", true}));

  // A placeholder of a later batch may fill it in; the document's own node replaces it.
  store.upsert_declared("specs", {named("BUG-2291", "Bug", "as the story calls it")}, {});
  EXPECT_EQ(node_rows(store).at("BUG-2291").label, "as the story calls it");
  store.upsert_declared("bugs", {own("BUG-2291", "Bug", "Token survives logout (mobile)", {{"kind", "bug"}})},
                        {declared("BUG-2291", "FILE-src/auth/session.ts", "touches", {"BUG-2291"})});
  EXPECT_EQ(node_rows(store).at("BUG-2291"),
            (NodeRow{"Bug", "Token survives logout (mobile)", R"({"kind": "bug"})", false}));
  EXPECT_EQ(edge_keys(store).size(), 4u);
}

TEST(PruneDocuments, AnEdgeTwoDocumentsDeclareStaysUntilBothAreGone) {
  kesto::testing::TempDir dir;
  SqliteGraphStore store(dir.path());
  store.upsert_declared("devops", {own("WI-7", "WorkItem", "Offline mode"), named("US-1042", "Spec")},
                        {declared("WI-7", "US-1042", "references", {"WI-7"})});
  store.upsert_declared(
      "bugs", {own("BUG-9", "Bug", "Lost edits"), named("WI-7", "WorkItem"), named("US-1042", "Spec")},
      {declared("WI-7", "US-1042", "references", {"BUG-9"}), declared("BUG-9", "WI-7", "references", {"BUG-9"})});
  store.prune_documents("devops", {"WI-7"});
  EXPECT_EQ(edge_keys(store), (std::set<EdgeKey>{{"WI-7", "US-1042", "references"}, {"BUG-9", "WI-7", "references"}}));
  store.prune_documents("bugs", {"BUG-9"});
  EXPECT_TRUE(edge_keys(store).empty());
  EXPECT_TRUE(node_rows(store).empty()) << "placeholders left without edges go";
}

TEST(PruneDocuments, DeleteNodesStillRemovesEveryEdgeAndItsDeclarers) {
  kesto::testing::TempDir dir;
  SqliteGraphStore store(dir.path());
  declare_corpus(store);
  EXPECT_EQ(store.delete_nodes({"BUG-2291", ""}), 1);
  EXPECT_EQ(edge_keys(store), (std::set<EdgeKey>{{"US-1042", "EPIC-12", "references"}}));
  EXPECT_EQ(store.conn().fetch_all("SELECT COUNT(*) FROM edge_origins")[0][0], 1);
}

// --- Databases of an earlier version ----------------------------------------------------------

// Turns the store's database into one as the earlier version made it: no placeholder or scope
// column, no record of declarers.
void make_legacy(const stdfs::path& dir) {
  SqliteGraphStore store(dir);
  for (const char* sql : {
           "DROP TABLE edge_origins",
           "DROP TABLE nodes",
           "CREATE TABLE nodes (id TEXT PRIMARY KEY, type TEXT NOT NULL, label TEXT, attrs TEXT)",
           "CREATE INDEX IF NOT EXISTS idx_nodes_type ON nodes(type)",
           "INSERT INTO nodes VALUES ('US-1042', 'Spec', 'Logout ends every session', '{\"kind\": \"story\"}'),"
           " ('BUG-2291', 'Bug', 'Token survives logout', '{\"kind\": \"bug\"}'),"
           " ('FILE-src/auth/session.ts', 'File', 'session.ts', '{}'), ('EPIC-12', 'Epic', '', '{}')",
           "INSERT INTO edges VALUES ('US-1042', 'BUG-2291', 'references', '{}'),"
           " ('US-1042', 'EPIC-12', 'references', '{}'), ('BUG-2291', 'FILE-src/auth/session.ts', 'touches', '{}')",
       }) {
    store.conn().fetch_all(sql);
  }
}

TEST(LegacyGraphDatabase, OpensReadOnlyUnchangedAndIsMigratedByAWriter) {
  kesto::testing::TempDir dir;
  make_legacy(dir.path());
  {
    SqliteGraphStore reader(dir.path(), /*read_only=*/true);
    EXPECT_EQ(reader.neighbors("US-1042").size(), 2u);
    EXPECT_EQ(reader.stats()["total_nodes"], 4);
    EXPECT_EQ(reader.conn().fetch_all("SELECT name FROM sqlite_master WHERE name = 'edge_origins'").size(), 0u);
  }
  SqliteGraphStore store(dir.path());
  SqliteGraphStore again(dir.path());
  const auto rows = node_rows(store);
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& [id, row] : rows) EXPECT_FALSE(row.placeholder) << id << ": old nodes count as own nodes";

  // A placeholder of a new batch leaves the old nodes alone.
  store.upsert_declared("code", {own("FILE-src/auth/session.ts", "File", "session.ts"), named("BUG-2291", "Bug")},
                        {declared("FILE-src/auth/session.ts", "BUG-2291", "references", {"FILE-src/auth/session.ts"})});
  EXPECT_EQ(node_rows(store).at("BUG-2291").label, "Token survives logout");

  // Pruning the bug takes its old outgoing edge and its content; the story's old edge stays.
  EXPECT_EQ(store.prune_documents("bugs", {"BUG-2291"}), 1);
  EXPECT_EQ(edge_keys(store), (std::set<EdgeKey>{{"US-1042", "BUG-2291", "references"},
                                                 {"US-1042", "EPIC-12", "references"},
                                                 {"FILE-src/auth/session.ts", "BUG-2291", "references"}}));
  EXPECT_EQ(node_rows(store).at("BUG-2291"), (NodeRow{"Bug", "", "{}", true}));
}

// --- The batch ingest ---------------------------------------------------------------------------

// Records the declarations it is given.
class DeclarationsStore : public GraphStore {
 public:
  std::string scope;
  std::vector<DeclaredNode> nodes;
  std::vector<DeclaredEdge> edges;
  int calls = 0;

  void upsert_declared(const std::string& s, const std::vector<DeclaredNode>& n,
                       const std::vector<DeclaredEdge>& e) override {
    ++calls;
    scope = s;
    nodes = n;
    edges = e;
  }
  void upsert_nodes(const std::vector<GraphNode>&) override { ADD_FAILURE() << "upsert_nodes"; }
  void upsert_edges(const std::vector<GraphEdge>&) override { ADD_FAILURE() << "upsert_edges"; }
  std::int64_t delete_nodes(const std::vector<std::string>&) override { return 0; }
  std::vector<GraphNode> neighbors(const std::string&, const NeighborOptions&) override { return {}; }
  std::optional<std::vector<GraphEdge>> path(const std::string&, const std::string&, int) override { return {}; }
  std::pair<std::vector<GraphNode>, std::vector<GraphEdge>> subgraph(const std::string&, int) override { return {}; }
  Metadata stats() override { return empty_metadata(); }
};

// --- The record of full feeds, asked through the graph interface --------------------------------

TEST(FeedRecord, TheStoreTellsWhichScopesItHoldsAndKeepsItAcrossOpenings) {
  kesto::testing::TempDir dir;
  {
    SqliteGraphStore concrete(dir.path());
    GraphStore& graph = concrete;
    SupportsFeedRecord* record = graph.feed_record();
    ASSERT_EQ(record, static_cast<SupportsFeedRecord*>(&concrete));
    for (const char* scope : {"specs", "bugs", "devops", "code"}) EXPECT_TRUE(record->lacks_scope(scope)) << scope;

    // An own node of a scope counts; a placeholder does not.
    graph.upsert_declared("specs", {own("REQ-0142", "Spec", "Réservation des casiers"), named("BUG-2291", "Bug")},
                          {declared("REQ-0142", "BUG-2291", "fixes", {"REQ-0142"})});
    // A full feed counts even when the scope's documents gave no node.
    record->record_full_feed("devops", 0);

    const std::vector<std::pair<std::string, bool>> expected{
        {"specs", false}, {"bugs", true}, {"devops", false}, {"code", true}};
    for (const auto& [scope, lacks] : expected) EXPECT_EQ(record->lacks_scope(scope), lacks) << scope;
  }
  SqliteGraphStore reopened(dir.path());
  EXPECT_FALSE(reopened.feed_record()->lacks_scope("devops"));
  EXPECT_TRUE(reopened.feed_record()->lacks_scope("code"));
}

TEST(FeedRecord, AStoreThatKeepsNoRecordOffersNone) {
  DeclarationsStore store;
  EXPECT_EQ(static_cast<GraphStore&>(store).feed_record(), nullptr);
}

TEST(IngestDeclarations, OwnNodesBeatRicherPlaceholdersAndEveryDeclarerIsKept) {
  // A work item without a title names its parent, which comes with a title of its own; the
  // parent's document arrives later in the batch without one.
  std::vector<Document> docs = {
      Document("WI-8", "", {{"parent_id", "WI-3"}, {"parent_title", "Sprint goals"}, {"blocks", "WI-3"}}),
      Document("WI-3", "", {{"blocked_by", "WI-8"}}),
      Document("src/sync.ts", "// WI-3 and WI-8\n", {{"kind", "code"}, {"language", "typescript"}}),
  };
  DeclarationsStore store;
  GraphExtractor extractor;
  auto summary = ingest_into_graph(store, extractor, docs, "devops");
  EXPECT_EQ(store.calls, 1);
  EXPECT_EQ(store.scope, "devops");
  EXPECT_EQ(summary.nodes, 3);
  std::map<std::string, std::pair<bool, std::string>> by_id;
  for (const auto& n : store.nodes) by_id[n.node.id()] = {n.placeholder, n.node.label()};
  EXPECT_EQ(by_id.at("WI-3"), (std::pair<bool, std::string>{false, ""})) << "the own node, though it tells less";
  EXPECT_EQ(by_id.at("WI-8"), (std::pair<bool, std::string>{false, ""}));
  EXPECT_EQ(by_id.at("FILE-src/sync.ts"), (std::pair<bool, std::string>{false, "sync.ts"}));
  std::map<EdgeKey, std::vector<std::string>> declarers;
  for (const auto& e : store.edges) declarers[{e.edge.from_id(), e.edge.to_id(), e.edge.type()}] = e.declared_by;
  EXPECT_EQ(declarers.at({"WI-3", "WI-8", "parent_of"}), (std::vector<std::string>{"WI-8"}));
  EXPECT_EQ(declarers.at({"WI-8", "WI-3", "blocks"}), (std::vector<std::string>{"WI-8"}));
  EXPECT_EQ(declarers.at({"FILE-src/sync.ts", "WI-3", "references"}), (std::vector<std::string>{"FILE-src/sync.ts"}));
}

TEST(IngestDeclarations, OneBatchAndOneBatchPerDocumentLeaveTheSameGraph) {
  const std::vector<Document> docs = {
      Document("BUG-2291", "",
               {{"kind", "bug"},
                {"title", "Token survives logout"},
                {"epic", "12"},
                {"files_touched", "src/auth/session.ts"},
                {"resolved_by", "Aino Mäkelä"}}),
      Document("src/auth/session.ts", "// fixes BUG-2291 for US-1042\nimport { clock } from './clock';\n",
               {{"kind", "code"}, {"language", "typescript"}, {"path", "src/auth/session.ts"}}),
      Document("US-1042", "", {{"kind", "story"}, {"title", "Logout"}, {"epic", "EPIC-12"}, {"related_bugs", "2291"}}),
      Document("EPIC-12", "", {{"kind", "epic"}, {"title", "Sessions sûres"}}),
  };
  GraphExtractor extractor;
  kesto::testing::TempDir one_dir;
  kesto::testing::TempDir each_dir;
  SqliteGraphStore one(one_dir.path());
  SqliteGraphStore each(each_dir.path());
  ingest_into_graph(one, extractor, docs, "all");
  for (const auto& doc : docs) ingest_into_graph(each, extractor, {doc}, "all");
  EXPECT_EQ(node_rows(one), node_rows(each));
  EXPECT_EQ(edge_keys(one), edge_keys(each));
  EXPECT_EQ(node_rows(one).at("FILE-src/auth/session.ts").label, "session.ts");
  EXPECT_EQ(node_rows(one).at("EPIC-12").label, "Sessions sûres");
}

}  // namespace
}  // namespace kesto::graph
