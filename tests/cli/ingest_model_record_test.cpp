// Which embedding model built each collection, as kesto-ingest records it: only once vectors
// were written, so that a first run whose model never loaded locks nothing, and with local
// model folders named by one absolute path however they were spelled.

#include <cstdlib>

#include "kesto/core/json.hpp"
#include "kesto/core/process.hpp"
#include "kesto/embedders/embed_meta.hpp"
#include "kesto/stores/lance_store.hpp"
#include "support/program_env.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::write_file;

const std::string kIngest = KESTO_BIN_DIR "/kesto-ingest";
const stdfs::path kFixtureModel = KESTO_TEST_FIXTURES "/models/tiny-bert";

class IngestModelRecord : public ::testing::Test {
 protected:
  testing::TempDir root;
  stdfs::path home = root / "home";
  stdfs::path cwd = root / "work";
  stdfs::path store = home / "data";
  process::Environment env;

  void SetUp() override {
    stdfs::create_directories(home);
    stdfs::create_directories(root / "user");
    // Each test names its own model.
    env = testing::program_environment(root / "user", home);
    env.erase("KESTO_EMBED_MODEL");
    env.erase("KESTO_CODE_EMBED_MODEL");
    // Nothing may reach the public hub: a fetch meets a closed loopback port.
    env["HF_ENDPOINT"] = "http://127.0.0.1:9";
    write_file(cwd / "specs" / "ADR-007.md",
               "---\nid: ADR-007\ntitle: Idempotente Zahlungsbuchung\nstatus: implemented\ncreated: 2026-03-14\n---\n"
               "## Context\nDoppelte Buchungen bei Netzwerk-Wiederholungen (BUG-2291) müssen verhindert werden.\n");
    write_file(cwd / "specs" / "US-1042.md",
               "---\nid: US-1042\ntitle: Checkout retries\nstory_points: 5\n---\n## User Story\nAs a shopper I "
               "retry a payment without being charged twice, as ADR-007 decides.\n");
  }

  process::RunResult ingest(std::vector<std::string> args, const std::string& model) {
    args.insert(args.begin(), kIngest);
    process::RunOptions options;
    options.env = env;
    (*options.env)["KESTO_EMBED_MODEL"] = model;
    (*options.env)["KESTO_CODE_EMBED_MODEL"] = model;
    options.cwd = cwd;
    options.timeout = std::chrono::milliseconds(120000);
    return process::run(args, options);
  }

  process::RunResult ingest_specs(const std::string& model) { return ingest({"specs", "--path", "specs"}, model); }

  Value recorded() { return embedders::embed_meta::load(store); }

  std::size_t rows(const std::string& collection) {
    return stores::LanceStore::open_existing(store, collection)->list().size();
  }
};

TEST_F(IngestModelRecord, AFirstRunWhoseModelNeverLoadedLocksNothing) {
  struct Case {
    const char* what;
    std::string model;
  };
  const stdfs::path broken = root / "models" / "half-copied";
  write_file(broken / "config.json", "{\"model_type\": \"bert\"}");
  const std::vector<Case> cases{
      {"a local folder that is missing", (root / "models" / "never-downloaded").string()},
      {"a local folder without the model files", broken.string()},
      {"a hub model that cannot be fetched", "sentence-transformers/all-MiniLM-L6-v2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(store);
    auto offline = ingest_specs(c.model);
    EXPECT_NE(offline.exit_code, 0) << offline.err;
    const Value after_failure = recorded();
    for (auto it = after_failure.begin(); it != after_failure.end(); ++it) {
      EXPECT_NE(it.value(), c.model) << it.key() << " recorded with a model that never wrote a vector";
    }

    auto working = ingest_specs(kFixtureModel.string());
    ASSERT_EQ(working.exit_code, 0) << working.err;
    EXPECT_EQ(working.err.find("EmbedModelMismatchError"), std::string::npos) << working.err;
    EXPECT_EQ(rows("001_dev_specs"), 2u);
    const Value models = recorded();
    EXPECT_EQ(models["001_dev_specs"], kFixtureModel.string());
    // The other axes hold no vectors yet, so no model is on record for them.
    for (const char* empty : {"001_dev_bug_memory", "001_dev_devops", "001_dev_code"}) {
      EXPECT_FALSE(models.contains(empty)) << empty;
    }
  }
}

TEST_F(IngestModelRecord, ARecordedCollectionWithoutRowsIsRecordedAgainWithAWarning) {
  // What an offline first run of an earlier version left behind: every collection on record
  // with a model that never loaded, and no vectors anywhere.
  const std::string stale = "sentence-transformers/all-MiniLM-L6-v2";
  write_file(store / "embeddings.json", json::dump(Value{{"collections",
                                                          {{"001_dev_specs", stale},
                                                           {"001_dev_bug_memory", stale},
                                                           {"001_dev_devops", stale},
                                                           {"001_dev_code", stale}}},
                                                         {"version", 1}}));
  auto working = ingest_specs(kFixtureModel.string());
  ASSERT_EQ(working.exit_code, 0) << working.err;
  EXPECT_NE(working.err.find("Collection '001_dev_specs' was recorded with '" + stale +
                             "' but holds no vectors \u2014 recording '" + kFixtureModel.string() + "' instead."),
            std::string::npos)
      << working.err;
  EXPECT_NE(working.err.find("Collection '001_dev_code' was recorded with"), std::string::npos) << working.err;
  const Value models = recorded();
  EXPECT_EQ(models["001_dev_specs"], kFixtureModel.string());
  EXPECT_EQ(models["001_dev_code"], kFixtureModel.string());

  // Once vectors exist, another model is refused as before and nothing is written.
  const std::string before = read_file(store / "embeddings.json");
  auto other = ingest_specs(std::string(KESTO_TEST_FIXTURES) + "/models/tiny-bpe");
  EXPECT_NE(other.exit_code, 0);
  EXPECT_NE(other.err.find("Collection '001_dev_specs' was embedded with '" + kFixtureModel.string() + "'"),
            std::string::npos)
      << other.err;
  EXPECT_EQ(read_file(store / "embeddings.json"), before);
}

TEST_F(IngestModelRecord, RelativeAndAbsolutePathsToOneModelFolderAreOneModel) {
  // The model folder beside the project, reached through a link so that its absolute spelling
  // differs from the fixture's own.
  stdfs::create_directories(cwd / "models");
  stdfs::create_directory_symlink(kFixtureModel, cwd / "models" / "tiny-bert");
  const stdfs::path absolute = cwd / "models" / "tiny-bert";

  auto relative_run = ingest_specs("models/tiny-bert");
  ASSERT_EQ(relative_run.exit_code, 0) << relative_run.err;
  EXPECT_EQ(recorded()["001_dev_specs"], absolute.string());

  write_file(cwd / "specs" / "ADR-008.md", "---\nid: ADR-008\ntitle: Outbox\n---\n## Decision\nAn outbox table.\n");
  for (const std::string& spelling : {absolute.string(), std::string("./models/../models/tiny-bert/")}) {
    auto run = ingest_specs(spelling);
    EXPECT_EQ(run.exit_code, 0) << spelling << "\n" << run.err;
  }
  EXPECT_EQ(rows("001_dev_specs"), 3u);

  // A record written by an earlier version kept the relative spelling; it names the same folder.
  Value legacy = json::read_file(store / "embeddings.json");
  legacy["collections"]["001_dev_specs"] = "models/tiny-bert";
  write_file(store / "embeddings.json", json::dump(legacy));
  auto after_legacy = ingest({"specs", "--path", "specs", "--full"}, absolute.string());
  EXPECT_EQ(after_legacy.exit_code, 0) << after_legacy.err;
  EXPECT_EQ(after_legacy.err.find("EmbedModelMismatchError"), std::string::npos) << after_legacy.err;
}

}  // namespace
}  // namespace kesto
