// The store's shared state files under writers that run at the same moment, with the real
// kesto-ingest: two runs that register new projects each get an id of their own and both stay
// registered, two link commands both keep their binding, a run waits while another holds its
// collection's manifests, and a project registered after the registry was lost never takes an
// id whose data is still in the store.

#include <set>
#include <string>
#include <vector>

#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/process.hpp"
#include "kesto/sources/bindings.hpp"
#include "kesto/stores/lance_store.hpp"
#include "support/ingest_home.hpp"
#include "support/test_support.hpp"
#include "support/unconverted_ingest.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

constexpr int kTrials = 20;

class IngestStateLock : public testing::IngestHomeTest {
 protected:
  // Runs the two argument lists of kesto-ingest as two processes started together, in `cwd`,
  // and returns the shell's report: one "rc=<code>" line per run, in the order given.
  process::RunResult race(const std::vector<std::string>& first, const std::vector<std::string>& second,
                          const process::Environment& extra = {}) {
    auto words = [](const std::vector<std::string>& args) {
      std::string out;
      for (const auto& a : args) out += " " + process::shell_join({a});
      return out;
    };
    const std::string program = process::shell_join({testing::ingest_without_converter(KESTO_BIN_DIR).string()});
    const std::string script = program + words(first) + " 2>first.err & a=$!; " + program + words(second) +
                               " 2>second.err & b=$!; wait $a; echo rc=$?; wait $b; echo rc=$?";
    process::RunOptions options;
    options.env = env;
    for (const auto& [name, value] : extra) (*options.env)[name] = value;
    options.cwd = cwd;
    options.timeout = std::chrono::seconds(240);
    return process::run({"/bin/sh", "-c", script}, options);
  }

  std::string logs() { return testing::read_file(cwd / "first.err") + testing::read_file(cwd / "second.err"); }
};

TEST_F(IngestStateLock, TwoRunsRegisteringNewProjectsAtOnceGetIdsOfTheirOwn) {
  stdfs::create_directories(cwd / "specs-empty");
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    const stdfs::path trial_store = root / ("store-" + std::to_string(trial));
    const std::string a = "billing-" + std::to_string(trial);
    const std::string b = "payroll-" + std::to_string(trial);
    auto result =
        race({"specs", "--path", "specs-empty", "--project", a}, {"specs", "--path", "specs-empty", "--project", b},
             {{"KESTO_PERSIST_DIR", trial_store.string()}});
    ASSERT_EQ(result.out, "rc=0\nrc=0\n") << logs();
    const Value projects = json::read_file(trial_store / "projects.json")["projects"];
    ASSERT_TRUE(projects.contains(a)) << projects.dump() << logs();
    ASSERT_TRUE(projects.contains(b)) << projects.dump() << logs();
    const std::set<std::string> ids{projects[a]["id"].get<std::string>(), projects[b]["id"].get<std::string>()};
    EXPECT_EQ(ids, (std::set<std::string>{"001", "002"})) << projects.dump();
  }
}

TEST_F(IngestStateLock, TwoLinkCommandsAtOnceBothKeepTheirBinding) {
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    const stdfs::path trial_store = root / ("store-" + std::to_string(trial));
    auto result = race({"link-devops", "--project", "billing", "--root-id", "1042"},
                       {"link-code", "--project", "payroll", "--path", cwd.string()},
                       {{"KESTO_PERSIST_DIR", trial_store.string()}});
    ASSERT_EQ(result.out, "rc=0\nrc=0\n") << logs();
    std::set<std::string> keys;
    for (const auto& binding : sources::load_bindings(trial_store)) keys.insert(binding.key());
    EXPECT_EQ(keys, (std::set<std::string>{"billing::devops", "payroll::code"})) << logs();
  }
}

TEST_F(IngestStateLock, ARunWaitsWhileAnotherHoldsItsCollectionsManifests) {
  write_file(cwd / "specs" / "stories" / "US-1042.md",
             "---\nid: US-1042\ntitle: Nächtlicher CSV-Export\nlifecycle: implemented\n---\n## User Story\n"
             "As an operator I want the nightly CSV export so that finance can reconcile.\n");
  auto first = ingest({"specs", "--path", "specs"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  write_file(cwd / "specs" / "adrs" / "ADR-007.md",
             "---\nid: ADR-007\ntitle: UTF-8 everywhere\nlifecycle: accepted\n---\n## Decision\nEvery export is "
             "UTF-8 (US-1042).\n");
  auto stored = [&] {
    std::set<std::string> ids;
    for (const auto& hit : stores::LanceStore::open_existing(store, "001_dev_specs")->list()) ids.insert(hit.doc_id());
    return ids;
  };
  {
    // As another run of the collection would hold it.
    const fs::FileLock held(store / "md_manifest_001_dev_specs.json");
    process::RunOptions options;
    options.env = env;
    options.cwd = cwd;
    options.timeout = std::chrono::seconds(4);
    EXPECT_THROW(
        process::run({testing::ingest_without_converter(KESTO_BIN_DIR).string(), "specs", "--path", "specs"}, options),
        process::TimeoutExpired);
    EXPECT_EQ(stored(), std::set<std::string>{"US-1042"});
  }
  auto after = ingest({"specs", "--path", "specs"});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(stored(), (std::set<std::string>{"ADR-007", "US-1042"}));
}

TEST_F(IngestStateLock, ANewProjectNeverTakesTheIdOfDataLeftInTheStore) {
  write_file(cwd / "specs" / "stories" / "US-1042.md", testing::kExportStory);
  auto first = ingest({"specs", "--path", "specs", "--project", "billing"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(json::read_file(store / "projects.json")["projects"]["billing"]["id"], "001");
  // A graph folder of a project whose tables are gone holds data just the same.
  stdfs::create_directories(store / "graph" / "002");

  struct Case {
    std::string name;
    std::string registry;  // what projects.json holds when the next project comes
  };
  const std::vector<Case> cases{{"registry removed", ""}, {"registry emptied", R"({"version": 1, "projects": {}})"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(store / "projects.json");
    if (!c.registry.empty()) write_file(store / "projects.json", c.registry);
    const std::string slug = "payroll-" + std::to_string(++n);
    stdfs::create_directories(cwd / "specs-empty");
    auto next = ingest({"specs", "--path", "specs-empty", "--project", slug});
    if (c.registry.empty()) {
      // Without the file nothing tells whether the slug is the one whose data sits under 001:
      // the run stops, naming the file it rebuilt, and registers nothing.
      EXPECT_NE(next.exit_code, 0);
      EXPECT_NE(next.err.find((store / "projects.json").string()), std::string::npos) << next.err;
      EXPECT_NE(next.err.find("recovered-001"), std::string::npos) << next.err;
      EXPECT_FALSE(json::read_file(store / "projects.json")["projects"].contains(slug));
      next = ingest({"specs", "--path", "specs-empty", "--project", slug});
    }
    ASSERT_EQ(next.exit_code, 0) << next.err;
    const Value projects = json::read_file(store / "projects.json")["projects"];
    const std::string id = projects[slug]["id"].get<std::string>();
    EXPECT_NE(id, "001") << projects.dump();
    EXPECT_NE(id, "002") << projects.dump();
    auto specs = stores::LanceStore::open_existing(store, id + "_dev_specs");
    if (specs) {
      EXPECT_TRUE(specs->list().empty()) << "the new project sees another project's specs";
    }
  }
}

}  // namespace
}  // namespace kesto
