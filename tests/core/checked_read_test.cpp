// Reading a file through one checked descriptor: what is refused, and that a file swapped or
// grown while it is read is never read in its stead or past the cap.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using fs::ReadRefusal;
using testing::TempDir;
using testing::write_file;

TEST(CheckedRead, RefusesWhatIsNotTheFileItShouldBe) {
  TempDir dir;
  const stdfs::path root = dir / "corpus";
  write_file(root / "spec.md", "# Übersicht\n");
  write_file(root / "big.md", std::string(2048, 'x'));
  write_file(dir / "outside" / ".env", "KESTO_TOKEN=geheim\n");
  stdfs::create_symlink(root / "spec.md", root / "inner-link.md");
  stdfs::create_symlink(dir / "outside" / ".env", root / "leak.md");
  stdfs::create_directories(root / "folder.md");
  ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool refuse_links;
    ReadRefusal expected;
  } cases[] = {
      {"spec.md", false, ReadRefusal::none},          {"spec.md", true, ReadRefusal::none},
      {"inner-link.md", false, ReadRefusal::none},    {"inner-link.md", true, ReadRefusal::link},
      {"leak.md", false, ReadRefusal::outside},       {"leak.md", true, ReadRefusal::link},
      {"folder.md", false, ReadRefusal::not_regular}, {"pipe.md", false, ReadRefusal::not_regular},
      {"big.md", false, ReadRefusal::too_large},
  };
  for (const Case& c : cases) {
    const fs::CheckedRead read =
        fs::read_checked(root / c.name, {.max_bytes = 1024, .refuse_links = c.refuse_links, .inside = root});
    EXPECT_EQ(read.refusal, c.expected) << c.name << " refuse_links=" << c.refuse_links;
    if (c.expected == ReadRefusal::none) {
      EXPECT_EQ(read.bytes, "# Übersicht\n") << c.name;
    } else {
      EXPECT_EQ(read.bytes, "") << c.name;
    }
  }
  EXPECT_EQ(fs::read_checked(root / "big.md", {.max_bytes = 1024, .refuse_links = false, .inside = std::nullopt}).size,
            2048u);
  EXPECT_THROW(
      fs::read_checked(root / "missing.md", {.max_bytes = 1024, .refuse_links = false, .inside = std::nullopt}),
      FileNotFoundError);
  // Without a folder to stay in, a link is read like its target.
  EXPECT_EQ(
      fs::read_checked(root / "leak.md", {.max_bytes = 1024, .refuse_links = false, .inside = std::nullopt}).bytes,
      "KESTO_TOKEN=geheim\n");
}

// A file swapped, in a loop, between its own content and a link out of the folder, and another
// that keeps growing past the cap while it is read: in 20 reads of each, the secret never comes
// back and no read holds more than the cap.
TEST(CheckedRead, AFileSwappedOrGrownWhileReadIsNeverReadInItsStead) {
  TempDir dir;
  const stdfs::path root = dir / "corpus";
  const stdfs::path spare = dir / "spare";
  stdfs::create_directories(spare);
  write_file(dir / "outside" / ".env", "KESTO_TOKEN=geheim\n");
  write_file(root / "notes.md", "Notizen zum Lager\n");
  write_file(root / "growing.md", "");
  std::atomic<bool> running{true};
  std::thread swapper([&] {
    for (int n = 0; running; ++n) {
      const stdfs::path next = spare / "next";
      std::error_code ignored;
      stdfs::remove(next, ignored);
      if (n % 2 == 0) {
        stdfs::create_symlink(dir / "outside" / ".env", next, ignored);
      } else {
        write_file(next, "Notizen zum Lager\n");
      }
      ::rename(next.c_str(), (root / "notes.md").c_str());
    }
  });
  std::thread grower([&] {
    while (running) {
      std::ofstream out(root / "growing.md", std::ios::trunc);
      for (int n = 0; n < 64 && running; ++n) out << std::string(1024, 'g') << std::flush;
    }
  });
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    const fs::CheckedRead notes =
        fs::read_checked(root / "notes.md", {.max_bytes = 1 << 20, .refuse_links = false, .inside = root});
    EXPECT_EQ(notes.bytes.find("geheim"), std::string::npos) << run;
    const fs::CheckedRead growing =
        fs::read_checked(root / "growing.md", {.max_bytes = 16 * 1024, .refuse_links = false, .inside = std::nullopt});
    EXPECT_LE(growing.bytes.size(), 16u * 1024) << run;
    if (growing.refusal == ReadRefusal::too_large) {
      EXPECT_GT(growing.size, 16u * 1024);
    }
  }
  running = false;
  swapper.join();
  grower.join();
}

}  // namespace
}  // namespace kesto
