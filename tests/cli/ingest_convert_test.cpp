// A prose ingest over a folder of mixed documents: kesto-ingest starts the real kesto-convert
// beside it, ingests the staged Markdown, and a query finds what the converted .docx says.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>

#include "kesto/core/process.hpp"
#include "kesto/core/text.hpp"
#include "kesto/embedders/fastembed_embedder.hpp"
#include "kesto/pipelines/default_pipeline.hpp"
#include "kesto/preingest/source_index.hpp"
#include "kesto/stores/lance_store.hpp"
#include "support/held_run.hpp"
#include "support/program_env.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

const std::string kIngest = KESTO_BIN_DIR "/kesto-ingest";
const std::string kModel = KESTO_TEST_FIXTURES "/models/tiny-bert";
const stdfs::path kDocs = stdfs::path(KESTO_TEST_FIXTURES) / "preingest";

// Processes whose command line mentions `text` (LibreOffice children of a run, for one).
std::vector<std::string> processes_mentioning(const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    std::string cmdline;
    try {
      cmdline = testing::read_file(entry.path() / "cmdline");
    } catch (...) {
      continue;
    }
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) {
      found.push_back(cmdline);
    }
  }
  return found;
}

TEST(IngestConvert, MixedDocumentsAreConvertedStagedIngestedAndFound) {
  for (const char* tool : {"pandoc", "pdftotext", "soffice"}) {
    if (!process::which(tool)) GTEST_SKIP() << "the '" << tool << "' program is not installed";
  }
  testing::TempDir root;
  const stdfs::path home = root / "home";
  const stdfs::path cwd = root / "work";
  const stdfs::path tmp = root / "tmp";
  const stdfs::path docs = cwd / "docs";
  for (const auto& d : {home, cwd, tmp, docs, root / "user"}) stdfs::create_directories(d);
  for (const char* f : {"spec.docx", "budget.xlsx", "incident.eml", "scanned.pdf"})
    stdfs::copy_file(kDocs / f, docs / f);
  write_file(docs / "notes" / "US-1042.md",
             "---\nid: US-1042\ntitle: Bounded capture retries\n---\n## User Story\nAs a payments operator I want "
             "failed captures retried a bounded number of times.\n");

  process::RunOptions options;
  options.env = testing::program_environment(root / "user", home);
  (*options.env)["TMPDIR"] = tmp.string();
  options.cwd = cwd;
  options.timeout = std::chrono::milliseconds(280000);
  auto r = process::run({kIngest, "specs", "--project", "payments", "--path", "docs"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;

  EXPECT_NE(r.err.find("Auto-convert (specs): " KESTO_BIN_DIR "/kesto-convert --src docs --axis specs --project "
                       "payments"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("## Pre-ingest conversion report"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  - scanned.pdf  (confidence=0.00)  conversion produced empty output"), std::string::npos);
  EXPECT_NE(r.err.find("kesto-convert flagged some 'specs' files (low confidence) \u2014 proceeding with ingest"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(processes_mentioning(tmp.string()).empty()) << "a document tool outlived the run";

  std::string key;
  {
    testing::ScopedEnv h("KESTO_HOME", home.string());
    testing::ScopedCwd c(cwd);
    key = preingest::source_index::source_key("docs");
  }
  auto embedder = std::make_shared<embedders::FastEmbedEmbedder>(kModel);
  std::shared_ptr<stores::LanceStore> store = stores::LanceStore::open_existing(home / "data", "001_dev_specs");
  std::set<std::string> ids;
  for (const auto& hit : store->list()) ids.insert(hit.doc_id());
  EXPECT_TRUE(ids.count(key + "/spec.md")) << "the converted .docx is ingested";
  EXPECT_TRUE(ids.count(key + "/budget.md"));
  EXPECT_TRUE(ids.count(key + "/incident.md"));
  EXPECT_TRUE(ids.count("US-1042"));
  EXPECT_FALSE(ids.count(key + "/scanned.md")) << "a PDF without text stages nothing";

  pipelines::DefaultPipeline pipeline(embedder, store, pipelines::PipelineOptions{});
  QueryResult result = pipeline.query("when does the reconciliation job pick up a parked order", {.k = 3});
  // The fixture model's vectors carry no meaning, so the full-text side finds the answer; the
  // fused ranking may tie it with the vector side's own first hit.
  ASSERT_GE(result.hits().size(), 2u);
  const auto& hits = result.hits();
  auto answer =
      std::find_if(hits.begin(), hits.begin() + 2, [&](const auto& h) { return h.doc_id() == key + "/spec.md"; });
  ASSERT_NE(answer, hits.begin() + 2) << "the converted .docx is not among the first two hits";
  EXPECT_NE(answer->text().find("the reconciliation job picks it up within fifteen minutes"), std::string::npos)
      << answer->text();
}

// A re-run over a folder in which nothing changed converts nothing and ingests nothing, and
// leaves every staged file as it was; a change of one file is all the next run converts and
// ingests.
TEST(IngestConvert, AReRunOverAnUnchangedFolderConvertsAndIngestsNothing) {
  testing::TempDir root;
  const stdfs::path home = root / "home";
  const stdfs::path cwd = root / "work";
  const stdfs::path docs = cwd / "docs";
  for (const auto& d : {home, cwd, docs, root / "user"}) stdfs::create_directories(d);
  write_file(docs / "stories" / "US-1042.md",
             "---\nid: US-1042\ntitle: Bounded capture retries\ncreated: 2026-03-14\n---\n## User Story\nAs a "
             "payments operator I want failed captures retried three times.\n");
  write_file(docs / "stories" / "US-1043.md",
             "---\nid: US-1043\ntitle: Nächtlicher Export\n---\n## User Story\nThe nightly export keeps umlauts.\n");
  write_file(docs / "runbook.txt", "Käyttäjä ajaa capture_pending-jonon uudelleen BUG-2291:n jälkeen.\n");
  process::RunOptions options;
  options.env = testing::program_environment(root / "user", home);
  options.cwd = cwd;
  options.timeout = std::chrono::milliseconds(280000);
  const std::vector<std::string> command{kIngest, "specs", "--project", "payments", "--path", "docs"};
  auto first = process::run(command, options);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.err.find("Converted 3 of 3 file(s); 0 unchanged since the last run."), std::string::npos)
      << first.err;

  const stdfs::path staged = home / "staging" / "payments" / "specs";
  std::map<std::string, std::pair<ino_t, std::int64_t>> before;
  auto staged_files = [&] {
    std::map<std::string, std::pair<ino_t, std::int64_t>> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(staged)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      out[entry.path().lexically_relative(staged).string()] = {
          st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    }
    return out;
  };
  before = staged_files();
  ASSERT_EQ(before.size(), 3u);

  auto again = process::run(command, options);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("Converted 0 of 3 file(s); 3 unchanged since the last run."), std::string::npos)
      << again.err;
  EXPECT_NE(again.err.find("Specs up to date — 3 file(s), 0 changed."), std::string::npos) << again.err;
  EXPECT_EQ(staged_files(), before) << "a staged file was written anew";

  write_file(docs / "runbook.txt", "Käyttäjä ajaa capture_pending-jonon uudelleen BUG-2292:n jälkeen.\n");
  auto changed = process::run(command, options);
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  EXPECT_NE(changed.err.find("Converted 1 of 3 file(s); 2 unchanged since the last run."), std::string::npos)
      << changed.err;
  EXPECT_NE(changed.err.find("Incremental specs ingest: 1 changed, 0 removed (of 3 file(s))."), std::string::npos)
      << changed.err;
}

// A kesto-ingest run over a folder of documents whose conversion tool is a fake one of the
// test's, first on PATH.
class IngestConvertTools : public ::testing::Test {
 protected:
  testing::TempDir root;
  stdfs::path home = root / "home";
  stdfs::path cwd = root / "work";
  stdfs::path docs = cwd / "docs";
  stdfs::path bin = root / "bin";

  void SetUp() override {
    for (const auto& d : {home, cwd, docs, bin, root / "user"}) stdfs::create_directories(d);
  }

  void fake_tool(const std::string& name, const std::string& script) {
    write_file(bin / name, "#!/bin/sh\n" + script);
    stdfs::permissions(bin / name, stdfs::perms::owner_all);
  }

  // The options of a run of kesto-ingest with the fake tools, and `extra` in its environment.
  process::RunOptions options(const process::Environment& extra = {}) const {
    process::RunOptions o;
    o.env = testing::program_environment(root / "user", home);
    (*o.env)["PATH"] = bin.string() + ":/usr/bin:/bin";
    for (const auto& [name, value] : extra) (*o.env)[name] = value;
    o.cwd = cwd;
    o.timeout = std::chrono::milliseconds(280000);
    return o;
  }
};

// The first line a writer puts into the FIFO, waiting for it up to two minutes; empty when none
// came.
std::string said_line(const stdfs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string line;
  pollfd ready{fd, POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&ready, 1, 120000) > 0) {
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return line;
}

// Whether the process is gone (or ended and only waits to be reaped).
bool gone(pid_t pid) {
  try {
    const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    return stat.substr(stat.rfind(')') + 2, 1) == "Z";
  } catch (...) {
    return true;
  }
}

TEST_F(IngestConvertTools, AStoppedIngestStopsItsConverterAndTheToolItRuns) {
  // A document tool that says who it is and who started it, then works for a long time.
  const stdfs::path said = root / "tool.fifo";
  ASSERT_EQ(::mkfifo(said.c_str(), 0600), 0);
  fake_tool("pandoc", "echo \"$$ $PPID\" > \"$TOOL_FIFO\"\nexec sleep 600\n");
  write_file(docs / "handbuch.docx", "PK\x03\x04 das Betriebshandbuch der Nachtschicht");

  // The converter's private copy of the document and its tool's working folder go with it.
  const stdfs::path tmp = root / "tmp";
  stdfs::create_directories(tmp);
  for (int stop : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(process::signal_name(stop));
    testing::HeldRun run({kIngest, "specs", "--project", "payments", "--path", "docs"},
                         options({{"TOOL_FIFO", said.string()}, {"TMPDIR", tmp.string()}}));
    pid_t tool = 0, converter = 0;
    std::istringstream(said_line(said)) >> tool >> converter;
    ASSERT_GT(tool, 0);
    ASSERT_GT(converter, 0);
    const std::string stat = testing::read_file("/proc/" + std::to_string(converter) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t ingest = 0;
    fields >> state >> ingest;
    ASSERT_GT(ingest, 0);
    ASSERT_EQ(::kill(ingest, stop), 0);
    const auto r = run.result();
    EXPECT_EQ(r.exit_code, -stop) << r.err;
    EXPECT_TRUE(gone(converter)) << "kesto-convert outlived the ingest that started it";
    EXPECT_TRUE(gone(tool)) << "the document tool outlived the ingest that started it";
    std::vector<std::string> left;
    for (const auto& entry : stdfs::directory_iterator(tmp)) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << "left in the temporary folder: " << text::join(left, ", ");
  }
}

TEST_F(IngestConvertTools, AConverterThatCrashesIsNamedWithItsSignalAndTheRestIsIngested) {
  // A document tool that dies of a segmentation fault whatever it is given.
  fake_tool("pandoc", "kill -SEGV $$\n");
  write_file(docs / "crash.docx", "PK\x03\x04 a document that crashes its converter");
  write_file(docs / "deep.json", std::string(100000, '[') + std::string(100000, ']'));
  write_file(docs / "notes" / "US-1042.md",
             "---\nid: US-1042\ntitle: Bounded capture retries\n---\n## User Story\nAs a payments operator I want "
             "failed captures retried a bounded number of times.\n");

  auto r = process::run({kIngest, "specs", "--project", "payments", "--path", "docs"}, options());
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("  - crash.docx  (confidence=0.00)  converter error: 'pandoc' was killed by signal SIGSEGV"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  - deep.json  (confidence=0.00)  converter error: not valid JSON: invalid JSON: nested "
                       "deeper than 256 levels"),
            std::string::npos)
      << r.out;

  std::shared_ptr<stores::LanceStore> store = stores::LanceStore::open_existing(home / "data", "001_dev_specs");
  std::set<std::string> ids;
  for (const auto& hit : store->list()) ids.insert(hit.doc_id());
  EXPECT_TRUE(ids.count("US-1042")) << "the rest of the folder is staged and ingested";
}

}  // namespace
}  // namespace kesto
