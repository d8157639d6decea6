// The knowledge graph that kesto-ingest keeps over a corpus whose axes name each other: a story
// naming its epic, its decision record and a bug, the bug naming the file it touched, and the
// code itself. Whatever the order in which the axes are ingested, and after files of every axis
// changed, the graph is the one a rebuild from scratch gives.

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kesto/core/process.hpp"
#include "kesto/graph/sqlite_store.hpp"
#include "support/program_env.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

const std::string kIngest = KESTO_BIN_DIR "/kesto-ingest";

using EdgeKey = std::tuple<std::string, std::string, std::string>;  // from, to, type
using NodeFacts = std::pair<std::string, std::string>;              // type, label

struct GraphImage {
  std::set<EdgeKey> edges;
  std::map<std::string, NodeFacts> nodes;
};

class IngestGraph : public ::testing::Test {
 protected:
  testing::TempDir root;
  stdfs::path corpus = root / "corpus";

  void SetUp() override { write_corpus(); }

  void write_corpus() {
    write_file(corpus / "specs" / "epics" / "EPIC-12.md",
               "---\nid: EPIC-12\ntitle: Sessions sûres pour l'équipe mobile\nlifecycle: in-progress\n---\n"
               "## Goals\nSessions end when the user says so, on every device.\n");
    write_file(corpus / "specs" / "adrs" / "ADR-007.md",
               "---\nid: ADR-007\ntitle: Short-lived tokens with server-side revocation\nlifecycle: implemented\n"
               "date: 2026-02-03\n---\n## Context\nTokens lived for 30 days.\n## Decision\nTokens live 15 minutes; "
               "refresh tokens are revoked on logout.\n");
    write_story("Logout ends every session");
    write_bug("Session token survives logout — jeton toujours valide");
    write_code("// Implements US-1042; fixes BUG-2291.\n");
    write_file(corpus / "code" / "src" / "auth" / "clock.ts", "export const clock = () => Date.now();\n");
  }

  void write_story(const std::string& title) {
    write_file(corpus / "specs" / "stories" / "US-1042.md",
               "---\nid: US-1042\ntitle: " + title +
                   "\nepic: 12\nlifecycle: implemented\nrelated_adrs: [ADR-007]\nrelated_bugs: [BUG-2291]\n"
                   "estimate: 5\n---\n## User Story\nAs a nurse on a shared tablet I want logout to end my session "
                   "everywhere, so that the next shift cannot read my patients' notes.\n"
                   "## Acceptance Criteria\n- The refresh token is revoked within 2 s.\n");
  }

  void write_bug(const std::string& title) {
    write_file(corpus / "bugs" / "BUG-2291.json", R"({"id": "BUG-2291", "title": ")" + title +
                                                      R"(", "severity": "high", "epic": 12, "status": "resolved",
 "related_spec": "US-1042", "related_adr": "ADR-007", "files_touched": ["src/auth/session.ts"],
 "pattern_tags": ["auth", "logout"], "resolved": "2026-03-14", "resolved_by": "Aino Mäkelä",
 "root_cause": "The refresh token was not revoked on logout."})");
  }

  void write_code(const std::string& header) {
    write_file(corpus / "code" / "src" / "auth" / "session.ts",
               header +
                   "import { clock } from './clock';\n\n"
                   "export function logout(store: Map<string, number>, token: string): void {\n"
                   "  store.delete(token);\n  console.log('logged out at', clock());\n}\n");
  }

  // `yes`: the run may remove the last documents of its folder.
  process::RunResult ingest(const stdfs::path& home, const std::string& axis, bool full = false, bool yes = false) {
    stdfs::create_directories(home / "cwd");
    stdfs::create_directories(home / "user");
    process::Environment env = testing::program_environment(home / "user", home);
    std::vector<std::string> args = {kIngest, axis, "--project", "clinic", "--path", (corpus / axis).string()};
    if (full) args.push_back("--full");
    if (yes) args.push_back("--yes");
    process::RunOptions options;
    options.env = env;
    options.cwd = home / "cwd";
    options.timeout = std::chrono::milliseconds(120000);
    return process::run(args, options);
  }

  void ingest_in_order(const stdfs::path& home, const std::vector<std::string>& axes, bool full = false) {
    for (const auto& axis : axes) {
      auto r = ingest(home, axis, full);
      ASSERT_EQ(r.exit_code, 0) << axis << "\n" << r.err;
      ASSERT_EQ(r.err.find("Graph step failed"), std::string::npos) << r.err;
      ASSERT_EQ(r.err.find("Graph prune failed"), std::string::npos) << r.err;
    }
  }

  static GraphImage image(const stdfs::path& home) {
    graph::SqliteGraphStore store(home / "data" / "graph" / "001", /*read_only=*/true);
    GraphImage out;
    for (const auto& row : store.conn().fetch_all("SELECT from_id, to_id, type FROM edges")) {
      out.edges.emplace(row[0].get<std::string>(), row[1].get<std::string>(), row[2].get<std::string>());
    }
    for (const auto& row : store.conn().fetch_all("SELECT id, type, label FROM nodes")) {
      out.nodes[row[0].get<std::string>()] = {row[1].get<std::string>(), row[2].get<std::string>()};
    }
    return out;
  }

  static std::set<std::string> neighbour_ids(const stdfs::path& home, const std::string& id) {
    graph::SqliteGraphStore store(home / "data" / "graph" / "001", /*read_only=*/true);
    std::set<std::string> out;
    for (const auto& n : store.neighbors(id)) out.insert(n.id());
    return out;
  }
};

const std::set<EdgeKey> kEdges = {
    {"US-1042", "EPIC-12", "references"},
    {"US-1042", "ADR-007", "references"},
    {"US-1042", "BUG-2291", "references"},
    {"BUG-2291", "EPIC-12", "references"},
    {"BUG-2291", "FILE-src/auth/session.ts", "touches"},
    {"PERSON-aino-m-kel", "BUG-2291", "affects"},
    {"FILE-src/auth/session.ts", "US-1042", "references"},
    {"FILE-src/auth/session.ts", "BUG-2291", "references"},
    {"FILE-src/auth/session.ts", "FILE-src/auth/clock.ts", "depends_on"},
};

TEST_F(IngestGraph, CrossAxisLinksSurviveEveryOrderAndEveryChange) {
  const std::vector<std::string> forwards = {"specs", "bugs", "code"};
  const std::vector<std::string> backwards = {"code", "bugs", "specs"};
  const stdfs::path a = root / "home-a";
  const stdfs::path b = root / "home-b";
  ingest_in_order(a, forwards);
  ingest_in_order(b, backwards);
  ingest_in_order(root / "rebuild-1", forwards, /*full=*/true);

  const GraphImage rebuilt = image(root / "rebuild-1");
  EXPECT_EQ(rebuilt.edges, kEdges);
  EXPECT_EQ(rebuilt.nodes.at("US-1042"), (NodeFacts{"Spec", "Logout ends every session"}));
  EXPECT_EQ(rebuilt.nodes.at("BUG-2291"), (NodeFacts{"Bug", "Session token survives logout — jeton toujours valide"}));
  EXPECT_EQ(rebuilt.nodes.at("FILE-src/auth/session.ts"), (NodeFacts{"File", "session.ts"}));
  EXPECT_EQ(rebuilt.nodes.at("EPIC-12"), (NodeFacts{"Epic", "Sessions sûres pour l'équipe mobile"}));
  for (const auto& home : {a, b}) {
    const GraphImage got = image(home);
    EXPECT_EQ(got.edges, kEdges) << home;
    EXPECT_EQ(got.nodes, rebuilt.nodes) << home;
    EXPECT_EQ(neighbour_ids(home, "US-1042"),
              (std::set<std::string>{"EPIC-12", "ADR-007", "BUG-2291", "FILE-src/auth/session.ts"}))
        << home;
  }

  // One file of each axis changes; the cross-references stay the same.
  write_story("Logout ends every session, on every device");
  write_bug("Session token survives logout (mobile)");
  write_code("// Implements US-1042; fixes BUG-2291 by revoking the refresh token.\n");
  ingest_in_order(a, forwards);
  ingest_in_order(b, backwards);
  ingest_in_order(root / "rebuild-2", forwards, /*full=*/true);

  const GraphImage changed = image(root / "rebuild-2");
  EXPECT_EQ(changed.edges, kEdges);
  EXPECT_EQ(changed.nodes.at("US-1042").second, "Logout ends every session, on every device");
  EXPECT_EQ(changed.nodes.at("BUG-2291").second, "Session token survives logout (mobile)");
  for (const auto& home : {a, b}) {
    const GraphImage got = image(home);
    EXPECT_EQ(got.edges, kEdges) << home;
    EXPECT_EQ(got.nodes, changed.nodes) << home;
  }
}

TEST_F(IngestGraph, ADeletedDocumentLeavesThePlaceholderOthersPointAtAndNothingDangling) {
  const stdfs::path home = root / "home";
  ingest_in_order(home, {"specs", "bugs", "code"});

  // The bug goes: its own links go with it, the story's and the code's links to it stay.
  stdfs::remove(corpus / "bugs" / "BUG-2291.json");
  auto r = ingest(home, "bugs", /*full=*/false, /*yes=*/true);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Graph prune (bugs): 1 node(s) removed."), std::string::npos) << r.err;
  GraphImage got = image(home);
  std::set<EdgeKey> expected = kEdges;
  expected.erase({"BUG-2291", "EPIC-12", "references"});
  expected.erase({"BUG-2291", "FILE-src/auth/session.ts", "touches"});
  expected.erase({"PERSON-aino-m-kel", "BUG-2291", "affects"});
  EXPECT_EQ(got.edges, expected);
  ASSERT_TRUE(got.nodes.count("BUG-2291")) << "the story and the code still name it";
  EXPECT_EQ(got.nodes.at("BUG-2291"), (NodeFacts{"Bug", ""}));
  EXPECT_FALSE(got.nodes.count("PERSON-aino-m-kel")) << "nothing points at the resolver any more";
  for (const auto& [from, to, type] : got.edges) {
    EXPECT_TRUE(got.nodes.count(from) && got.nodes.count(to)) << from << " -[" << type << "]-> " << to;
  }

  // The story goes too: the epic and the decision record are its own documents and stay.
  stdfs::remove(corpus / "specs" / "stories" / "US-1042.md");
  r = ingest(home, "specs");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  got = image(home);
  EXPECT_EQ(got.edges, (std::set<EdgeKey>{{"FILE-src/auth/session.ts", "US-1042", "references"},
                                          {"FILE-src/auth/session.ts", "BUG-2291", "references"},
                                          {"FILE-src/auth/session.ts", "FILE-src/auth/clock.ts", "depends_on"}}));
  EXPECT_EQ(got.nodes.at("US-1042"), (NodeFacts{"Spec", ""}));
  EXPECT_EQ(got.nodes.at("EPIC-12").second, "Sessions sûres pour l'équipe mobile");
  EXPECT_TRUE(got.nodes.count("ADR-007"));

  // Without the code nothing points at the story or the bug any more: they go.
  stdfs::remove(corpus / "code" / "src" / "auth" / "session.ts");
  r = ingest(home, "code");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  got = image(home);
  EXPECT_TRUE(got.edges.empty());
  EXPECT_EQ((std::set<std::string>{"EPIC-12", "ADR-007", "FILE-src/auth/clock.ts"}), [&] {
    std::set<std::string> ids;
    for (const auto& [id, facts] : got.nodes) ids.insert(id);
    return ids;
  }());
}

}  // namespace
}  // namespace kesto
