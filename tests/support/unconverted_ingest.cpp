#include "support/unconverted_ingest.hpp"

#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace kesto::testing {

namespace fs = std::filesystem;

namespace {

struct Folder {
  fs::path path;
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

fs::path ingest_without_converter(const fs::path& bin_dir) {
  static Folder folder;
  static std::once_flag once;
  std::call_once(once, [&] {
    // Beside the bin folder, so that a hard link (same file system) is enough.
    folder.path = bin_dir.parent_path() / "unconverted-ingest" / std::to_string(::getpid());
    fs::remove_all(folder.path);
    fs::create_directories(folder.path);
    std::error_code ec;
    fs::create_hard_link(bin_dir / "kesto-ingest", folder.path / "kesto-ingest", ec);
    if (ec) fs::copy_file(bin_dir / "kesto-ingest", folder.path / "kesto-ingest");
    fs::create_directory_symlink(bin_dir / "data", folder.path / "data");
  });
  return folder.path / "kesto-ingest";
}

}  // namespace kesto::testing
