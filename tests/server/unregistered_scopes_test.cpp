// The server over projects and environments that the store does not hold yet: writes register
// the project before anything is stored, a project that a child ingest registered is served
// without a restart, and reads of what does not exist answer empty and leave the store as it
// was.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "kesto/core/process.hpp"
#include "kesto/graph/sqlite_store.hpp"
#include "kesto/mcp/server.hpp"
#include "kesto/server/kesto_tools.hpp"
#include "kesto/server/state.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "kesto/system/factory.hpp"
#include "kesto/system/registry.hpp"
#include "support/program_env.hpp"
#include "support/test_support.hpp"

namespace kesto::server {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

const std::string kIngest = KESTO_BIN_DIR "/kesto-ingest";
const std::string kModel = KESTO_TEST_FIXTURES "/models/tiny-bert";

// Every file below a folder with its size.
std::map<std::string, std::uintmax_t> footprint(const fs::path& dir) {
  std::map<std::string, std::uintmax_t> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    files[name] = entry.is_regular_file() ? entry.file_size() : 0;
  }
  return files;
}

class UnregisteredScopes : public testing::IsolatedHomeTest {
 protected:
  fs::path home = work.path() / "kesto-home";
  fs::path store = home / "data";

  Settings settings_for(const std::string& project) {
    std::vector<std::pair<std::string, Value>> values{{"persist_dir", store.string()},
                                                      {"project", project},
                                                      {"environment", "dev"},
                                                      {"embed_model", kModel},
                                                      {"code_embed_model", ""},
                                                      {"rerank_enabled", false},
                                                      {"query_expansion_enabled", false},
                                                      {"query_cache_ttl", 0}};
    return Settings::build(SettingsSources{values, std::vector<fs::path>{}});
  }

  // The server as start-up leaves it: settings published, the default system built read-only.
  struct Server {
    ServerState state;
    std::unique_ptr<mcp::McpServer> mcp;
    Server(const Settings& settings) {
      state.set_settings(settings);
      state.set_system(state.build(settings));
      state.set_local_transport(true);
      mcp = make_server(state);
    }
  };

  static Value call(Server& server, const std::string& tool, Value arguments) {
    mcp::RequestContext local;  // stdio: the local owner, no grant bound
    Value result = server.mcp->tools().call(tool, arguments, local);
    EXPECT_FALSE(result["isError"].get<bool>()) << tool << ": " << result.dump();
    return result["structuredContent"];
  }

  // kesto-ingest as a child ingest runs it, on the same store.
  process::RunResult child_ingest(const std::string& project, const fs::path& folder) {
    process::RunOptions options;
    options.env = testing::program_environment(user.path(), home);
    options.cwd = work.path();
    options.timeout = std::chrono::milliseconds(120000);
    return process::run({kIngest, "specs", "--path", folder.string(), "--project", project, "--env", "dev"}, options);
  }

  fs::path story_folder() {
    const fs::path folder = work.path() / "specs";
    write_file(folder / "US-1042.md",
               "---\nid: US-1042\ntitle: Checkout retries\nstatus: implemented\ncreated: 2026-02-03\n"
               "related_bugs: [BUG-2291]\n---\n## User Story\nAs a shopper I retry a payment without being "
               "charged twice.\n\n## Acceptance Criteria\n- Eine Wiederholung bucht nicht doppelt (ADR-007).\n");
    return folder;
  }

  std::vector<std::string> tables() {
    if (!fs::exists(store / stores::vectordb::kDatabaseFileName)) return {};
    return stores::vectordb::Database(store).table_names();
  }
};

TEST_F(UnregisteredScopes, IngestDocumentRegistersTheProjectBeforeWriting) {
  Server server(settings_for("atlas"));
  const std::string ephemeral = server.state.system()->project_id;
  EXPECT_NE(ephemeral, "001");

  Value ingested = call(server, "ingest_document",
                        Value{{"text",
                               "## Decision\nPayments are booked idempotently: a retry with the same key "
                               "(see BUG-2291) returns the first booking. Begründung: Netzwerk-Wiederholungen."},
                              {"doc_id", "ADR-007"},
                              {"title", "Idempotent payment booking"},
                              {"axis", "specs"}});
  EXPECT_EQ(ingested["ingested"], "ADR-007");
  EXPECT_EQ(ingested["active_project"], "atlas");

  system::ProjectRegistry registry = system::open_registry(store);
  ASSERT_NE(registry.get("atlas"), nullptr) << "the writer path registers the project";
  EXPECT_EQ(registry.get("atlas")->id, "001");
  EXPECT_EQ(registry.get("atlas")->environments, std::vector<std::string>{"dev"});
  EXPECT_EQ(tables(), std::vector<std::string>{"001_dev_specs_chunks"}) << "nothing under the ephemeral id";

  Value info = call(server, "kesto_info", Value::object());
  EXPECT_EQ(info["project_id"], "001");
  Value found = call(server, "get_spec", Value{{"spec_id", "ADR-007"}});
  EXPECT_EQ(found["match"], "exact");

  // A later kesto-ingest of the same project adds to the same collection.
  auto run = child_ingest("atlas", story_folder());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(system::open_registry(store).get("atlas")->id, "001");
  for (const char* id : {"ADR-007", "US-1042"}) {
    EXPECT_EQ(call(server, "get_spec", Value{{"spec_id", id}})["match"], "exact") << id;
  }
  Server restarted(settings_for("atlas"));
  EXPECT_EQ(call(restarted, "get_spec", Value{{"spec_id", "ADR-007"}})["match"], "exact");
}

TEST_F(UnregisteredScopes, ADirectMemoryProposalRegistersTheProjectBeforeWriting) {
  Server server(settings_for("draco").with_values({{"write_back", Value("direct")}}));
  Value stored = call(server, "propose_memory",
                      Value{{"axis", "bug_memory"},
                            {"doc_id", "BUG-2291"},
                            {"title", "Double booking on retry"},
                            {"body", "Root cause: the retry skipped the idempotency key. Fix: key per attempt."}});
  EXPECT_EQ(stored["status"], "ingested");
  ASSERT_NE(system::open_registry(store).get("draco"), nullptr);
  EXPECT_EQ(tables(), std::vector<std::string>{"001_dev_bug_memory_chunks"});
  EXPECT_EQ(call(server, "get_bug", Value{{"bug_id", "BUG-2291"}})["match"], "exact");
}

TEST_F(UnregisteredScopes, AProjectRegisteredByAChildIngestIsServedWithoutARestart) {
  Server server(settings_for("borealis"));
  EXPECT_EQ(call(server, "query_specs", Value{{"question", "payment retries"}})["hits"], Value::array());
  call(server, "use_environment", Value{{"environment", "col"}});
  EXPECT_EQ(call(server, "kesto_info", Value::object())["project_id"], server.state.system()->project_id);
  call(server, "use_environment", Value{{"environment", "dev"}});

  auto run = child_ingest("borealis", story_folder());
  ASSERT_EQ(run.exit_code, 0) << run.err;

  Value found = call(server, "get_spec", Value{{"spec_id", "US-1042"}});
  EXPECT_EQ(found["match"], "exact") << found.dump();
  EXPECT_EQ(call(server, "kesto_info", Value::object())["project_id"], "001");
  EXPECT_GT(call(server, "graph_stats", Value::object())["total_nodes"].get<std::int64_t>(), 0);
  // A cached system of another environment follows the registration too.
  call(server, "use_environment", Value{{"environment", "col"}});
  Value col = call(server, "kesto_info", Value::object());
  EXPECT_EQ(col["project_id"], "001");
  EXPECT_EQ(col["effective_prefix"], "001_col");
}

TEST_F(UnregisteredScopes, IngestPathRegistersTheProjectBeforeTheChildRuns) {
  Server server(settings_for("cygnus"));
  // The child program is not beside the test binary; the server then finds it on PATH.
  testing::ScopedEnv path("PATH", std::string(KESTO_BIN_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
  testing::ScopedEnv kesto_home("KESTO_HOME", home.string());
  testing::ScopedEnv model("KESTO_EMBED_MODEL", kModel);
  testing::ScopedEnv code_model("KESTO_CODE_EMBED_MODEL", kModel);
  testing::ScopedEnv rerank("KESTO_RERANK_ENABLED", "0");
  testing::ScopedEnv roots("KESTO_INGEST_PATH_ROOTS", work.path().string());
  Settings settings = settings_for("cygnus").with_values({{"ingest_path_roots", Value(work.path().string())}});
  server.state.set_settings(settings);
  const fs::path folder = story_folder();
  Value result = call(server, "ingest_path", Value{{"path", folder.string()}, {"axis", "specs"}});
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(system::open_registry(store).get("cygnus")->id, "001");
  EXPECT_EQ(call(server, "get_spec", Value{{"spec_id", "US-1042"}})["match"], "exact");
}

// A server whose project finds nothing, while the store holds others, says which projects there
// are and how to pick one, in kesto_info and in every empty search answer; the command it names
// to fill its own project works as written.
TEST_F(UnregisteredScopes, AnUnknownOrEmptyProjectNamesTheProjectsTheStoreHolds) {
  {
    system::KestoSystem writer = system::build_system(settings_for("acme"), system::BuildOptions{nullptr, true, false});
    writer.specs->ingest(documents_from({Document("US-1042", "As a shopper I retry a payment.", Metadata{})}));
    system::build_system(settings_for("leer"), system::BuildOptions{nullptr, true, false});  // registered, empty
  }
  const std::string pick = "; this store holds acme. Pick one: start the server with `--project <slug>`";
  struct Case {
    std::string project;
    std::string hint;  // empty: no hint
  };
  for (const Case& c : std::vector<Case>{
           {"ghost", "Project 'ghost' is not registered in this store; this store holds acme, leer. Pick one: "},
           {"leer", "Project 'leer' holds no documents in environment 'dev'" + pick},
           {"acme", ""}}) {
    SCOPED_TRACE(c.project);
    Server server(settings_for(c.project));
    Value info = call(server, "kesto_info", Value::object());
    Value found = call(server, "query_specs", Value{{"question", "payment retries"}});
    Value bugs = call(server, "query_bugs", Value{{"symptom", "double booking"}});
    if (c.hint.empty()) {
      EXPECT_FALSE(info.contains("hint")) << info["hint"].dump();
      EXPECT_FALSE(found.contains("hint"));
      EXPECT_FALSE(bugs.contains("hint")) << "a project with documents needs no hint for one empty axis";
      continue;
    }
    for (const Value* answer : {&info, &found, &bugs}) {
      ASSERT_TRUE(answer->contains("hint")) << answer->dump();
      const std::string hint = (*answer)["hint"].get<std::string>();
      EXPECT_EQ(hint.rfind(c.hint, 0), 0u) << hint;
      EXPECT_NE(hint.find("`kesto-ingest specs --path <folder> --project " + c.project + " --env dev`"),
                std::string::npos)
          << hint;
    }
  }
  // The remedy, as the hint writes it, fills the project.
  auto run = child_ingest("ghost", story_folder());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  Server filled(settings_for("ghost"));
  EXPECT_FALSE(call(filled, "kesto_info", Value::object()).contains("hint"));
}

TEST_F(UnregisteredScopes, ReadsOfNewEnvironmentsAndProjectsCreateNothing) {
  {
    // A store that holds one ingested project.
    system::KestoSystem writer = system::build_system(settings_for("acme"), system::BuildOptions{nullptr, true, false});
    writer.specs->ingest(documents_from({Document("US-1042", "As a shopper I retry a payment.", Metadata{})}));
    writer.graph->upsert_nodes({GraphNode("US-1042", "Spec", "Checkout retries", Value::object())});
  }
  // A reader of the existing graph leaves its journal files (-wal, -shm) beside it, as any
  // server serving that project does; they are part of the store as a reader finds it.
  graph::SqliteGraphStore(store / "graph" / "001", true).stats();
  const auto before = footprint(store);
  const auto tables_before = tables();
  ASSERT_FALSE(tables_before.empty());

  {
    Server known(settings_for("acme"));
    Server unknown(settings_for("ghost"));
    for (int i = 1; i <= 40; ++i) {
      char environment[16];
      std::snprintf(environment, sizeof environment, "qa-%02d", i);
      for (Server* server : {&known, &unknown}) {
        SCOPED_TRACE(environment);
        call(*server, "use_environment", Value{{"environment", environment}});
        for (const auto& [tool, args, key] : std::vector<std::tuple<std::string, Value, std::string>>{
                 {"query_specs", Value{{"question", "payment retries"}}, "hits"},
                 {"query_bugs", Value{{"symptom", "double booking"}}, "hits"},
                 {"query_devops", Value{{"question", "checkout"}}, "hits"},
                 {"query_code", Value{{"question", "retry loop"}}, "hits"},
                 {"get_spec", Value{{"spec_id", "US-1042"}}, "hits"},
                 {"get_bug", Value{{"bug_id", "BUG-2291"}}, "hits"},
                 {"get_code", Value{{"path", "src/pay.py"}}, "hits"},
                 {"get_devops_item", Value{{"work_item_id", "4711"}}, "hits"},
                 {"list_devops", Value::object(), "items"},
                 {"recent_devops", Value::object(), "items"},
             }) {
          EXPECT_EQ(call(*server, tool, args)[key], Value::array()) << tool;
        }
        EXPECT_EQ(call(*server, "get_spec", Value{{"spec_id", "US-1042"}})["match"], "semantic_fallback");
        call(*server, "kesto_info", Value::object());
      }
      // The graph of a project that does not exist answers empty.
      EXPECT_EQ(call(unknown, "graph_neighbors", Value{{"node_id", "US-1042"}})["neighbors"], Value::array());
      EXPECT_EQ(call(unknown, "graph_path", Value{{"from_id", "US-1042"}, {"to_id", "BUG-2291"}})["found"], false);
      EXPECT_EQ(call(unknown, "graph_subgraph", Value{{"node_id", "US-1042"}})["nodes"], Value::array());
      EXPECT_EQ(call(unknown, "get_graph_node", Value{{"node_id", "US-1042"}})["found"], false);
      EXPECT_EQ(call(unknown, "graph_stats", Value::object())["total_nodes"], 0);
    }
    EXPECT_EQ(call(known, "graph_stats", Value::object())["total_nodes"], 1);
  }

  EXPECT_EQ(footprint(store), before);
  EXPECT_EQ(tables(), tables_before);
  EXPECT_FALSE(fs::exists(store / "graph" / system::ephemeral_id("ghost")));
}

}  // namespace
}  // namespace kesto::server
