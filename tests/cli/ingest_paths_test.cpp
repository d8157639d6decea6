// kesto-ingest with unusual but valid locations and file names: a home or staging root spelt
// with "." components or a trailing separator names the same tree, a file whose relative
// path is longer than 256 characters is stored, replaced and removed like any other, and a file
// whose name is not UTF-8 is stored once under an id that spells its odd bytes out.

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "kesto/core/process.hpp"
#include "kesto/preingest/source_index.hpp"
#include "kesto/stores/lance_store.hpp"
#include "support/program_env.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

const std::string kIngest = KESTO_BIN_DIR "/kesto-ingest";

// One installation in a temporary folder: the user's home, a working directory, and the
// environment kesto-ingest runs with (small local model, no reranker, no language model).
class Installation {
 public:
  testing::TempDir root;
  stdfs::path cwd = root / "work";
  process::Environment env;

  Installation() {
    stdfs::create_directories(cwd);
    stdfs::create_directories(root / "user");
    env = testing::program_environment(root / "user");
  }

  process::RunResult ingest(std::vector<std::string> args, const process::Environment& extra) const {
    args.insert(args.begin(), kIngest);
    process::RunOptions options;
    options.env = env;
    for (const auto& [k, v] : extra) (*options.env)[k] = v;
    options.cwd = cwd;
    options.timeout = std::chrono::milliseconds(120000);
    return process::run(args, options);
  }

  // Registers a source for the project's axis as the converter would, under the given layout.
  std::string register_source(const std::string& project, const std::string& axis,
                              const process::Environment& layout) const {
    testing::ScopedEnv home("KESTO_HOME",
                            layout.count("KESTO_HOME") ? std::optional(layout.at("KESTO_HOME")) : std::nullopt);
    testing::ScopedEnv staging("KESTO_STAGING_DIR", layout.count("KESTO_STAGING_DIR")
                                                        ? std::optional(layout.at("KESTO_STAGING_DIR"))
                                                        : std::nullopt);
    return preingest::source_index::record_source(project, axis, root / "upstream" / axis, 2);
  }

  // doc id -> chunk ids stored in a collection.
  static std::map<std::string, std::set<std::string>> stored(const stdfs::path& store, const std::string& collection) {
    std::map<std::string, std::set<std::string>> out;
    auto s = stores::LanceStore::open_existing(store, collection);
    for (const auto& hit : s->list()) out[hit.doc_id()].insert(hit.chunk_id());
    return out;
  }
};

bool has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// Locations with "." components.

// A folder too broad to be a corpus is refused before anything is read or written: the root of
// the file system, the home folder, Kesto's own home and its store.
TEST(IngestLocations, ABroadFolderIsRefusedAsAPath) {
  Installation installation;
  const stdfs::path kesto_home = installation.root / "user" / ".kesto";
  stdfs::create_directories(kesto_home / "data");
  struct Case {
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {{"specs", "--path", "/"}, "the root of the file system"},
      {{"code", "--path", (installation.root / "user").string()}, "a home folder"},
      {{"bugs", "--path", kesto_home.string() + "/."}, "Kesto's home folder"},
      {{"devops", "--path", (kesto_home / "data").string()}, "Kesto's store"},
      {{"link-code", "--path", "/"}, "the root of the file system"},
  };
  for (const Case& c : cases) {
    const process::RunResult run = installation.ingest(c.args, {{"KESTO_HOME", kesto_home.string()}});
    EXPECT_EQ(run.exit_code, 2) << c.args[0] << " " << c.args[2] << "\n" << run.err;
    EXPECT_EQ(run.err.find("Error:"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
  }
  // Nothing was written to the store.
  EXPECT_TRUE(stdfs::is_empty(kesto_home / "data"));
}

TEST(IngestLocations, ADottedSpellingOfHomeOrStagingNamesTheSameTree) {
  struct Case {
    std::string name;
    std::string variable;  // the layout variable under test
    // Given the working directory: the plain value and another spelling of the same folder.
    std::function<std::string(const stdfs::path&)> plain;
    std::function<std::string(const stdfs::path&)> dotted;
    std::string staging_below;  // the staging root, relative to the working directory
    std::string store_below;    // the store, relative to the working directory
  };
  const std::vector<Case> cases{
      {"KESTO_HOME=./h", "KESTO_HOME", [](const stdfs::path& w) { return (w / "h").string(); },
       [](const stdfs::path&) { return std::string("./h"); }, "h/staging", "h/data"},
      {"KESTO_HOME=/a/./b/", "KESTO_HOME", [](const stdfs::path& w) { return (w / "h").string(); },
       [](const stdfs::path& w) { return w.string() + "/./h/"; }, "h/staging", "h/data"},
      {"KESTO_STAGING_DIR=./st", "KESTO_STAGING_DIR", [](const stdfs::path& w) { return (w / "st").string(); },
       [](const stdfs::path&) { return std::string("./st"); }, "st", "h/data"},
      {"KESTO_STAGING_DIR=/a/./b", "KESTO_STAGING_DIR", [](const stdfs::path& w) { return (w / "st").string(); },
       [](const stdfs::path& w) { return w.string() + "/./st"; }, "st", "h/data"},
      {"KESTO_STAGING_DIR=a/../b/", "KESTO_STAGING_DIR", [](const stdfs::path& w) { return (w / "st").string(); },
       [](const stdfs::path&) { return std::string("tmp/../st/"); }, "st", "h/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    process::Environment plain{{"KESTO_HOME", (inst.cwd / "h").string()}};
    process::Environment dotted = plain;
    plain[c.variable] = c.plain(inst.cwd);
    dotted[c.variable] = c.dotted(inst.cwd);

    const stdfs::path axis_root = inst.cwd / c.staging_below / "p1" / "specs";
    const stdfs::path store = inst.cwd / c.store_below;
    const std::string key = inst.register_source("p1", "specs", plain);
    write_file(axis_root / key / "stories" / "US-1042.md",
               "---\nid: US-1042\ntitle: Offline sign-in\n---\n## User Story\nAs a field engineer I sign in "
               "without a network (see ADR-007).\n");
    write_file(axis_root / key / "decisions" / "ADR-007.md",
               "---\nid: ADR-007\ntitle: Token cache\n---\n## Decision\nTokens are cached for 12 hours; "
               "säilytys salattuna.\n");

    auto first = inst.ingest({"specs", "--project", "p1", "--path", axis_root.string()}, plain);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_TRUE(has(first.err, "Incremental specs ingest: 2 changed, 0 removed (of 2 file(s)).")) << first.err;
    ASSERT_EQ(Installation::stored(store, "001_dev_specs").size(), 2u);

    // The same tree through the other spelling, and a relative --path with "." in it.
    const std::string relative_root = c.staging_below + "/./p1/specs/";
    auto second = inst.ingest({"specs", "--project", "p1", "--path", relative_root}, dotted);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(has(second.err, "Specs up to date — 2 file(s), 0 changed.")) << second.err;
    EXPECT_FALSE(has(second.err, "removed")) << second.err;
    EXPECT_EQ(Installation::stored(store, "001_dev_specs").size(), 2u) << "nothing deleted";

    write_file(axis_root / key / "decisions" / "ADR-007.md",
               "---\nid: ADR-007\ntitle: Token cache\n---\n## Decision\nTokens are cached for 8 hours.\n");
    auto third = inst.ingest({"specs", "--project", "p1", "--path", axis_root.string()}, dotted);
    EXPECT_EQ(third.exit_code, 0) << third.err;
    EXPECT_TRUE(has(third.err, "Incremental specs ingest: 1 changed, 0 removed (of 2 file(s)).")) << third.err;
    auto docs = Installation::stored(store, "001_dev_specs");
    EXPECT_EQ(docs.size(), 2u);
    EXPECT_TRUE(docs.count("US-1042"));
    EXPECT_TRUE(docs.count("ADR-007"));
  }
}

// ---------------------------------------------------------------------------------------------
// Document ids longer than 256 characters.

// A relative path of exactly `length` characters: folders of 60 characters, then a file name.
std::string long_relative_path(std::size_t length, const std::string& suffix) {
  std::string rel;
  char folder = 'a';
  while (rel.size() + 61 + 20 < length) {
    rel += std::string(60, folder++) + "/";
  }
  const std::size_t name_length = length - rel.size();
  return rel + std::string(name_length - suffix.size(), 'n') + suffix;
}

// A Python module of `functions` small functions, so the chunk count follows its length.
std::string python_module(int functions, const std::string& word) {
  std::string out;
  for (int i = 0; i < functions; ++i) {
    out += "def " + word + "_" + std::to_string(i) +
           "(order_total, tax_rate):\n    \"\"\"Apply the rate of BUG-2291 to "
           "order " +
           std::to_string(i) + ".\"\"\"\n    return round(order_total * (1 + tax_rate), 2)\n\n\n";
  }
  return out;
}

TEST(IngestLongIds, ACodeFileWithA320CharacterPathIsReplacedAndRemoved) {
  Installation inst;
  const process::Environment env{
      {"KESTO_HOME", (inst.root / "home").string()}, {"KESTO_CHUNK_SIZE", "48"}, {"KESTO_CHUNK_OVERLAP", "0"}};
  const stdfs::path store = inst.root / "home" / "data";
  const std::string rel = long_relative_path(320, ".py");
  ASSERT_EQ(rel.size(), 320u);
  write_file(inst.cwd / "tree" / rel, python_module(6, "taxed"));
  write_file(inst.cwd / "tree" / "pkg" / "short.py", "def short():\n    return 1\n");

  auto first = inst.ingest({"code", "--path", "tree"}, env);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto docs = Installation::stored(store, "001_dev_code");
  ASSERT_TRUE(docs.count(rel));
  const std::size_t before = docs[rel].size();
  ASSERT_GT(before, 1u) << "the long module spans several chunks";

  write_file(inst.cwd / "tree" / rel, python_module(1, "rounded"));
  auto changed = inst.ingest({"code", "--path", "tree"}, env);
  EXPECT_EQ(changed.exit_code, 0) << changed.err;
  EXPECT_TRUE(has(changed.err, "Incremental code ingest: 1 changed, 0 removed (of 2 file(s)).")) << changed.err;
  docs = Installation::stored(store, "001_dev_code");
  ASSERT_TRUE(docs.count(rel));
  EXPECT_EQ(docs[rel].size(), 1u) << "the chunks of the longer version are gone";
  EXPECT_EQ(docs.size(), 2u);

  stdfs::remove(inst.cwd / "tree" / rel);
  auto removed = inst.ingest({"code", "--path", "tree"}, env);
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_TRUE(has(removed.err, "Incremental code ingest: 0 changed, 1 removed (of 1 file(s)).")) << removed.err;
  docs = Installation::stored(store, "001_dev_code");
  EXPECT_FALSE(docs.count(rel));
  EXPECT_TRUE(docs.count("pkg/short.py"));

  auto again = inst.ingest({"code", "--path", "tree"}, env);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(has(again.err, "Code axis up to date — 1 file(s), 0 changed.")) << again.err;
}

TEST(IngestLongIds, AStagedSpecWithA320CharacterIdIsReplacedAndRemoved) {
  Installation inst;
  const stdfs::path home = inst.root / "home";
  const process::Environment env{
      {"KESTO_HOME", home.string()}, {"KESTO_CHUNK_SIZE", "48"}, {"KESTO_CHUNK_OVERLAP", "0"}};
  const stdfs::path store = home / "data";
  const stdfs::path axis_root = home / "staging" / "p1" / "specs";
  const std::string key = inst.register_source("p1", "specs", env);
  // The spec has no id of its own, so its id is its path below the axis root: 320 characters.
  const std::string below_key = long_relative_path(320 - key.size() - 1, ".md");
  const std::string id = key + "/" + below_key;
  ASSERT_EQ(id.size(), 320u);
  std::string body = "# Offline sign-in\n\n";
  for (int i = 0; i < 8; ++i) {
    body += "## Rule " + std::to_string(i) +
            "\n\nA field engineer signs in without a network for up to 12 hours; "
            "the token cache of ADR-007 holds the grant, and US-1042 names the screens that read it.\n\n";
  }
  write_file(axis_root / id, body);
  write_file(axis_root / key / "US-1042.md", "---\nid: US-1042\ntitle: Offline sign-in\n---\nShort story.\n");

  auto first = inst.ingest({"specs", "--project", "p1", "--path", axis_root.string()}, env);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto docs = Installation::stored(store, "001_dev_specs");
  ASSERT_TRUE(docs.count(id)) << first.err;
  ASSERT_GT(docs[id].size(), 1u);

  write_file(axis_root / id, "# Offline sign-in\n\nSigning in without a network is no longer offered.\n");
  auto changed = inst.ingest({"specs", "--project", "p1", "--path", axis_root.string()}, env);
  EXPECT_EQ(changed.exit_code, 0) << changed.err;
  EXPECT_TRUE(has(changed.err, "Incremental specs ingest: 1 changed, 0 removed (of 2 file(s)).")) << changed.err;
  docs = Installation::stored(store, "001_dev_specs");
  ASSERT_TRUE(docs.count(id));
  EXPECT_EQ(docs[id].size(), 1u);

  stdfs::remove(axis_root / id);
  auto removed = inst.ingest({"specs", "--project", "p1", "--path", axis_root.string()}, env);
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_TRUE(has(removed.err, "Incremental specs ingest: 0 changed, 1 removed (of 1 file(s)).")) << removed.err;
  docs = Installation::stored(store, "001_dev_specs");
  EXPECT_FALSE(docs.count(id));
  EXPECT_TRUE(docs.count("US-1042"));
}

// ---------------------------------------------------------------------------------------------
// File names that are not UTF-8.

// A Latin-1 "ÿ" in a file name (one byte 0xFF, never valid UTF-8) gives the id of its name with
// the byte written as \xff; a second run finds nothing changed. A valid non-ASCII name beside it
// keeps its id as it is.
TEST(IngestFileNames, ANameThatIsNotUtf8IsIngestedOnce) {
  struct Case {
    std::string axis;
    std::vector<std::pair<std::string, std::string>> files;  // relative path -> content
    std::string odd_id_suffix;                               // the end of the odd file's id
    std::string plain_id_suffix;                             // the end of the valid file's id
    std::string up_to_date;                                  // the second run's line
  };
  const std::vector<Case> cases{
      {"code",
       {{"billing/rate-\xff.py", "def rate(total):\n    return round(total * 1.24, 2)\n"},
        {"billing/z\xc3\xa4hler.py", "def count(rows):\n    return len(rows)\n"}},
       "billing/rate-\\xff.py",
       "billing/z\xc3\xa4hler.py",
       "Code axis up to date — 2 file(s), 0 changed."},
      {"specs",
       {{"stories/export-\xff.md",
         "# Nightly export\n\n## User Story\nAs an operator I want the nightly CSV "
         "export so that finance can reconcile (see ADR-007).\n"},
        {"stories/US-1042-z\xc3\xa4hler.md",
         "---\nid: US-1042\ntitle: Z\xc3\xa4hler\n---\n## User Story\n"
         "As a clerk I count the rows of every export.\n"}},
       "stories/export-\\xff.md",
       "US-1042",
       "Specs up to date — 2 file(s), 0 changed."},
      {"devops",
       {{"items/task-\xff.md", "# Rotate the export key\n\nThe key of the nightly export expires in May.\n"},
        {"items/WI-12.md", "---\nid: WI-12\ntitle: Z\xc3\xa4hler\n---\nCount the rows.\n"}},
       "items/task-\\xff.md",
       "WI-12",
       "DevOps up to date — 2 file(s), 0 changed."},
      {"bugs",
       {{"BUG-\xff.json", R"({"title": "Export drops umlauts", "root_cause": "Latin-1 writer", "fix": "UTF-8"})"},
        {"BUG-2291.json", R"({"id": "BUG-2291", "title": "Z\u00e4hler off by one", "fix": "count from 0"})"}},
       "BUG-\\xff",
       "BUG-2291",
       "Bugs up to date — 2 file(s), 0 changed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axis);
    Installation inst;
    const process::Environment env{{"KESTO_HOME", (inst.root / "home").string()}};
    const stdfs::path store = inst.root / "home" / "data";
    const stdfs::path tree = inst.cwd / "upstream" / c.axis;
    for (const auto& [rel, content] : c.files) write_file(tree / rel, content);
    const std::vector<std::string> args{c.axis, "--project", "p1", "--path", tree.string()};

    auto first = inst.ingest(args, env);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_FALSE(has(first.err, "invalid doc_id")) << first.err;
    const std::string collection = c.axis == "bugs" ? "001_dev_bug_memory" : "001_dev_" + c.axis;
    std::vector<std::string> ids;
    for (const auto& [id, chunks] : Installation::stored(store, collection)) ids.push_back(id);
    ASSERT_EQ(ids.size(), 2u) << first.err;
    auto ends_with = [&](const std::string& suffix) {
      return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return id.ends_with(suffix); });
    };
    EXPECT_TRUE(ends_with(c.odd_id_suffix)) << ids[0] << ", " << ids[1];
    EXPECT_TRUE(ends_with(c.plain_id_suffix)) << ids[0] << ", " << ids[1];

    auto second = inst.ingest(args, env);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(has(second.err, c.up_to_date)) << second.err;
    EXPECT_EQ(Installation::stored(store, collection).size(), 2u);
  }
}

}  // namespace
}  // namespace kesto
