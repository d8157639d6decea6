// kesto-server on a disk that has no byte left: it starts over stdio, answers initialize and a
// read of what was stored before the disk filled, and a write fails with an error that says so.
// The disk is a small tmpfs mounted for the test, which needs the right to mount; without it
// the test is skipped and says why.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "kesto/core/json.hpp"
#include "kesto/core/process.hpp"
#include "support/stdio_session.hpp"
#include "support/test_support.hpp"
#include "support/unconverted_ingest.hpp"

namespace kesto::server {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

const std::string kModel = KESTO_TEST_FIXTURES "/models/tiny-bert";

class FullDisk : public ::testing::Test {
 protected:
  testing::TempDir root;
  stdfs::path disk = root.path() / "disk";
  stdfs::path home = disk / "home";
  bool mounted = false;

  void SetUp() override {
    stdfs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=24m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs to fill (" << std::strerror(errno)
                   << "); a full disk needs the right to mount";
    }
    mounted = true;
  }

  void TearDown() override {
    if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
  }

  process::Environment environment() const {
    process::Environment env;
    const char* path = std::getenv("PATH");
    env["PATH"] = path ? path : "/usr/bin:/bin";
    env["HOME"] = (root.path() / "user").string();
    env["KESTO_HOME"] = home.string();
    env["KESTO_EMBED_MODEL"] = kModel;
    env["KESTO_CODE_EMBED_MODEL"] = kModel;
    env["KESTO_RERANK_ENABLED"] = "0";
    env["KESTO_QUERY_EXPANSION_ENABLED"] = "0";
    env["KESTO_GRAPH_AGENTIC_MODEL"] = "";
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    return env;
  }

  // Writes a file until the file system refuses another byte.
  void fill() {
    std::FILE* ballast = std::fopen((disk / "ballast").c_str(), "wb");
    ASSERT_NE(ballast, nullptr);
    std::string block(1 << 16, 'x');
    while (std::fwrite(block.data(), 1, block.size(), ballast) == block.size()) {
    }
    std::fclose(ballast);
    std::FILE* probe = std::fopen((disk / "probe").c_str(), "wb");
    if (probe) {
      const bool wrote = std::fputc('x', probe) != EOF && std::fflush(probe) == 0;
      std::fclose(probe);
      ASSERT_FALSE(wrote) << "the disk still takes bytes";
    }
  }
};

TEST_F(FullDisk, TheServerStartsAndReadsAndAWriteFailsClearly) {
  const stdfs::path source = root.path() / "specs";
  stdfs::create_directories(root.path() / "user");
  write_file(source / "stories" / "US-1042.md",
             "---\nid: US-1042\ntitle: Nächtlicher Export\nlifecycle: implemented\n---\n## User Story\nAs an operator "
             "I want the nightly CSV export so that finance can reconcile.\n");
  process::RunOptions options;
  options.env = environment();
  options.cwd = root.path();
  options.timeout = std::chrono::seconds(120);
  auto ingested = process::run(
      {testing::ingest_without_converter(KESTO_BIN_DIR).string(), "specs", "--path", source.string()}, options);
  ASSERT_EQ(ingested.exit_code, 0) << ingested.err;

  fill();

  auto served = testing::serve_stdio(
      environment(), root.path(),
      testing::stdio_session("full-disk-test",
                             {testing::tool_call(2, "get_spec", Value{{"spec_id", "US-1042"}}),
                              testing::tool_call(3, "ingest_document",
                                                 Value{{"text", "## Decision\nRound half even for every invoice line."},
                                                       {"doc_id", "ADR-007"}})}));
  ASSERT_EQ(served.exit_code, 0) << served.err;

  auto replies = testing::replies_by_id(served.out);
  ASSERT_TRUE(replies.count(1)) << served.out << served.err;
  EXPECT_EQ(replies[1]["result"]["serverInfo"]["name"], "kesto");

  ASSERT_TRUE(replies.count(2)) << served.out << served.err;
  const Value& read = replies[2]["result"];
  EXPECT_FALSE(read["isError"].get<bool>()) << read.dump();
  EXPECT_EQ(read["structuredContent"]["match"], "exact") << read.dump();
  EXPECT_NE(read["structuredContent"]["hits"][0]["text"].get<std::string>().find("nightly CSV export"),
            std::string::npos);

  ASSERT_TRUE(replies.count(3)) << served.out << served.err;
  const Value& write = replies[3]["result"];
  const std::string said = write.dump();
  const bool refused = write["isError"].get<bool>() || write["structuredContent"].contains("error");
  EXPECT_TRUE(refused) << said;
  EXPECT_NE(said.find("full"), std::string::npos) << "the error says the disk is full: " << said;
}

}  // namespace
}  // namespace kesto::server
