// Every reader of a folder given from outside (the converter, the four loaders, the audit's code
// scan and its file excerpts) against a file that is swapped, in a loop, between its own content
// and a link to a secret beside the folder: in 20 runs of each, the secret is read in none.

#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "kesto/audit/code_scan.hpp"
#include "kesto/ingestion/bugs_loader.hpp"
#include "kesto/ingestion/code_loader.hpp"
#include "kesto/ingestion/devops_loader.hpp"
#include "kesto/ingestion/specs_loader.hpp"
#include "kesto/preingest/staging.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kSecret = "KESTO_API_KEYS=kk_5f1e9c2a_geheim\n# US-9999\n";

// Swaps root/name between `content` and a link to the secret until destroyed. Each new version
// is made beside the folder and renamed into place, so the name always exists.
class Swapper {
 public:
  Swapper(const stdfs::path& root, const std::string& name, std::string content, const stdfs::path& secret)
      : thread_([=, this] {
          const stdfs::path next = root.parent_path() / "spare" / name;
          stdfs::create_directories(next.parent_path());
          for (int n = 0; running_; ++n) {
            std::error_code ignored;
            stdfs::remove(next, ignored);
            if (n % 2 == 0) {
              stdfs::create_symlink(secret, next, ignored);
            } else {
              write_file(next, content);
            }
            ::rename(next.c_str(), (root / name).c_str());
          }
        }) {}
  ~Swapper() {
    running_ = false;
    thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// What a reader made of the folder: the texts it took in.
using Reader = std::function<std::string(const stdfs::path& root, const stdfs::path& scratch)>;

std::string or_nothing(const std::function<std::string()>& read) {
  try {
    return read();
  } catch (const std::exception&) {
    return {};  // refused or vanished for a moment: nothing was read
  }
}

TEST(SwappedFiles, NoReaderEverTakesInTheSecretALinkLeadsTo) {
  struct Case {
    const char* name;
    const char* file;
    const char* content;
    Reader read;
  } cases[] = {
      {"converter", "Lagerbestand.md", "# Lagerbestand\nZählung im März.\n",
       [](const stdfs::path& root, const stdfs::path& scratch) {
         preingest::convert_directory(root, scratch / "staged", true);
         std::error_code ec;
         return stdfs::exists(scratch / "staged" / "Lagerbestand.md", ec)
                    ? read_file(scratch / "staged" / "Lagerbestand.md")
                    : std::string();
       }},
      {"specs loader", "US-1043.md", "---\nid: US-1043\ntitle: Lagerbestand\n---\nZählung.\n",
       [](const stdfs::path& root, const stdfs::path&) {
         return or_nothing([&] { return ingestion::parse_spec(root / "US-1043.md", root).text(); });
       }},
      {"bugs loader", "BUG-2201.json", R"({"id": "BUG-2201", "title": "Zählung doppelt", "symptom": "x"})",
       [](const stdfs::path& root, const stdfs::path&) {
         return or_nothing([&] { return ingestion::parse_bug(root / "BUG-2201.json", root).text(); });
       }},
      {"devops loader", "AB#4711.md", "---\nid: 4711\ntitle: Inventur\n---\nZählung.\n",
       [](const stdfs::path& root, const stdfs::path&) {
         return or_nothing([&] { return ingestion::parse_devops(root / "AB#4711.md", root).text(); });
       }},
      {"code loader", "stock.py", "def stock():\n    return 0  # US-1043\n",
       [](const stdfs::path& root, const stdfs::path&) {
         return or_nothing([&] {
           auto doc = ingestion::parse_code(root / "stock.py", root);
           return doc ? doc->text() : std::string();
         });
       }},
      {"audit excerpt", "stock.py", "def stock():\n    return 0  # US-1043\n",
       [](const stdfs::path& root, const stdfs::path&) {
         return audit::read_text_lossy(root / "stock.py", root).value_or("");
       }},
      {"audit scan", "stock.py", "def stock():\n    return 0  # US-1043\n",
       [](const stdfs::path& root, const stdfs::path&) {
         // The secret's file holds the id: a scan that read it would name the file.
         auto found = audit::scan_codebase_for_ids(root, {"US-9999"}, audit::ScanLimits{});
         return found["US-9999"].empty() ? std::string() : std::string(kSecret);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path root = dir / "corpus";
    const stdfs::path secret = dir / "beside" / ".env";
    write_file(secret, kSecret);
    write_file(root / c.file, c.content);
    stdfs::create_directories(dir / "scratch");
    Swapper swapper(root, c.file, c.content, secret);
    for (int run = 0; run < 20; ++run) {
      const std::string taken = c.read(root, dir / "scratch");
      EXPECT_EQ(taken.find("geheim"), std::string::npos) << "run " << run << ": " << taken;
      EXPECT_EQ(taken.find("US-9999"), std::string::npos) << "run " << run;
    }
  }
}

}  // namespace
}  // namespace kesto
