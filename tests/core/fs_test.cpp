// The state-file lock: read-modify-write cycles of one file by several threads and by several
// processes lose no update while each holds the lock across its cycle.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr int kRounds = 200;

// One read-modify-write of a counter file, slow enough that an unguarded one loses updates.
void bump(const stdfs::path& counter) {
  fs::FileLock lock(counter);
  const int value = fs::is_regular_file(counter) ? std::stoi(fs::read_bytes(counter)) : 0;
  std::this_thread::yield();
  fs::atomic_write_text(counter, std::to_string(value + 1));
}

// What a signal handler removes when the process ends without unwinding: every folder still
// alive, nested content included, and nothing a link inside it leads to.
TEST(TempFolder, GoesWithTheObjectOrAtOnceWhenASignalEndsTheProcess) {
  TempDir outside;
  write_file(outside / "keep.txt", "stays\n");
  stdfs::path first, second;
  {
    fs::TempFolder folder("kesto-fs-test");
    first = folder.path();
    EXPECT_TRUE(stdfs::is_directory(first));
  }
  EXPECT_FALSE(stdfs::exists(first));

  fs::TempFolder a("kesto-fs-test");
  fs::TempFolder b("kesto-fs-test");
  second = b.path();
  write_file(a.path() / "profile/user/registrymodifications.xcu", "<items/>\n");
  for (int i = 0; i < 300; ++i) write_file(b.path() / ("page-" + std::to_string(i) + ".md"), "# Seite\n");
  stdfs::create_symlink(outside.path(), a.path() / "profile/elsewhere");
  stdfs::create_symlink(outside / "keep.txt", b.path() / "keep-link.txt");
  fs::remove_temp_folders_now();
  EXPECT_FALSE(stdfs::exists(a.path()));
  EXPECT_FALSE(stdfs::exists(second));
  EXPECT_EQ(testing::read_file(outside / "keep.txt"), "stays\n");
}

TEST(FileLock, ThreadsLoseNoUpdate) {
  TempDir dir;
  const stdfs::path counter = dir / "nested" / "counter.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) bump(counter);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fs::read_bytes(counter), std::to_string(4 * kRounds));
  EXPECT_TRUE(stdfs::exists(fs::FileLock::lock_path_for(counter)));
  EXPECT_EQ(fs::FileLock::lock_path_for(counter), dir / "nested" / "counter.json.lock");
}

TEST(FileLock, ProcessesLoseNoUpdate) {
  TempDir dir;
  const stdfs::path counter = dir / "counter.json";
  std::vector<pid_t> children;
  for (int c = 0; c < 3; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 0;
      try {
        for (int i = 0; i < kRounds; ++i) bump(counter);
      } catch (...) {
        rc = 1;
      }
      ::_exit(rc);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(fs::read_bytes(counter), std::to_string(3 * kRounds));
}

TEST(FileLock, AFolderThatCannotHoldTheLockIsAnOSError) {
  TempDir dir;
  testing::write_file(dir / "plain-file", "not a folder");
  EXPECT_THROW(fs::FileLock(dir / "plain-file" / "projects.json"), OSError);
}

}  // namespace
}  // namespace kesto
