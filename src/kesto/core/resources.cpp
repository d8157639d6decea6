#include "kesto/core/resources.hpp"

#include <unistd.h>

#include <climits>

#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"

namespace kesto::resources {

namespace stdfs = std::filesystem;

namespace {
stdfs::path& root_override() {
  static stdfs::path root;
  return root;
}

stdfs::path executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return stdfs::current_path();
  return stdfs::path(std::string(buf, static_cast<std::size_t>(n))).parent_path();
}
}  // namespace

stdfs::path data_root() {
  if (!root_override().empty()) return root_override();
  static const stdfs::path root = executable_dir() / "data";
  return root;
}

void set_data_root_for_testing(const stdfs::path& root) {
  root_override() = root;
}

stdfs::path package_dir(std::string_view package) {
  std::string name(package);
  if (name != PACKAGE && name.rfind(std::string(PACKAGE) + ".", 0) != 0) {
    throw ValueError("Not a data package of kesto: " + quote(name));
  }
  stdfs::path dir = data_root();
  if (name == PACKAGE) return dir;
  std::string rest = name.substr(std::char_traits<char>::length(PACKAGE) + 1);
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t dot = rest.find('.', start);
    std::string part = rest.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part == ".." || part.find('/') != std::string::npos) {
      throw ValueError("Not a data package of kesto: " + quote(name));
    }
    dir /= part;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return dir;
}

std::string read_text(std::string_view package, std::string_view name) {
  stdfs::path dir = package_dir(package);
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) throw FileNotFoundError("No data package named " + quote(package));
  stdfs::path file = dir / std::string(name);
  if (!fs::is_regular_file(file)) {
    throw FileNotFoundError("No data file " + quote(name) + " in " + std::string(package) + " (" + file.string() + ")");
  }
  return text::normalize_newlines(fs::read_utf8(file));
}

}  // namespace kesto::resources
