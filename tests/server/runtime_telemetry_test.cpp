// The programs that run the local models leave nothing of the model runtime's own behind: no
// telemetry store under the user's home and no debug log in the temporary folder, after an
// ingest and a served query that both load models (embedder and reranker).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kesto/core/json.hpp"
#include "kesto/core/process.hpp"
#include "support/program_env.hpp"
#include "support/stdio_session.hpp"
#include "support/test_support.hpp"
#include "support/unconverted_ingest.hpp"

namespace kesto::server {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

// Every entry under `folder`, relative to it, for a readable failure.
std::vector<std::string> entries(const stdfs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(folder, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec))
    found.push_back(stdfs::relative(it->path(), folder).string());
  return found;
}

std::string listing(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

TEST(RuntimeTelemetry, AnIngestAndAServedQueryLeaveNoRuntimeFilesBehind) {
  testing::TempDir root;
  const stdfs::path user = root / "user";
  const stdfs::path temp = root / "tmp";
  stdfs::create_directories(user);
  stdfs::create_directories(temp);
  process::Environment env = testing::program_environment(user, root / "home");
  // The runtime writes its debug log to the temporary folder of the process.
  env["TMPDIR"] = temp.string();
  env.erase("ORT_DISABLE_TELEMETRY");
  env["KESTO_RERANK_ENABLED"] = "1";
  env["KESTO_RERANK_MODEL"] = KESTO_TEST_FIXTURES "/models/tiny-reranker";

  const stdfs::path source = root / "specs";
  write_file(source / "stories" / "US-1042.md",
             "---\nid: US-1042\ntitle: Nächtlicher Export\nlifecycle: implemented\ncreated: 2024-03-07\n---\n"
             "## User Story\nAs an operator I want the nightly CSV export so that finance can reconcile.\n");
  write_file(source / "adrs" / "ADR-007.md",
             "---\nid: ADR-007\ntitle: Rounding of invoice lines\nlifecycle: implemented\nstory: US-1042\n---\n"
             "## Decision\nRound half even for every invoice line of the export.\n");

  process::RunOptions options;
  options.env = env;
  options.cwd = root.path();
  options.timeout = std::chrono::seconds(120);
  auto ingested = process::run(
      {testing::ingest_without_converter(KESTO_BIN_DIR).string(), "specs", "--path", source.string()}, options);
  ASSERT_EQ(ingested.exit_code, 0) << ingested.err;

  auto served = testing::serve_stdio(
      env, root.path(),
      testing::stdio_session(
          "telemetry-test",
          {testing::tool_call(2, "query_specs", Value{{"question", "How are invoice lines rounded?"}})}));
  ASSERT_EQ(served.exit_code, 0) << served.err;
  EXPECT_NE(served.out.find("ADR-007"), std::string::npos) << "the query was answered: " << served.out << served.err;

  EXPECT_FALSE(stdfs::exists(user / ".cache" / "Microsoft")) << listing(entries(user));
  std::vector<std::string> logs;
  for (const auto& name : entries(temp))
    if (name.rfind("mat-debug-", 0) == 0) logs.push_back(name);
  EXPECT_TRUE(logs.empty()) << listing(logs);
}

}  // namespace
}  // namespace kesto::server
