// new-spec: a spec file scaffolded from the template of its kind.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "kesto/admin/commands.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/templates_io.hpp"

namespace kesto::admin {

namespace {

namespace stdfs = std::filesystem;

// The path as typed, without "." components and doubled or trailing separators; ".." is kept
// as written, since folding it would name another file when a component is a link.
stdfs::path tidy_path(const std::string& text) {
  std::string out = !text.empty() && text.front() == '/' ? "/" : "";
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out.empty() ? stdfs::path(".") : stdfs::path(out);
}

// Writes the whole text. Without `overwrite` the file is created exclusively, so one made by
// someone else since the existence check is never replaced.
void write_file(const stdfs::path& path, const std::string& text, bool overwrite) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0)
    throw OSError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + path.string() + "'");
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'");
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

int cmd_new_spec(const args::ParsedArgs& args) {
  const std::string kind = *text_arg(args, "kind");
  std::string rendered;
  try {
    rendered = templates::render(kind, {{"id", *text_arg(args, "id")}, {"title", *text_arg(args, "title")}});
  } catch (const templates::TemplateError& e) {
    admin_logger().error("%s", e.what());
    return 2;
  }
  const auto output = text_arg(args, "output");
  if (!output) {
    std::cout << rendered << '\n';
    return 0;
  }
  const stdfs::path path = tidy_path(*output);
  const bool force = flag_arg(args, "force");
  std::error_code ec;
  if (stdfs::exists(path, ec) && !force) {
    admin_logger().error("%s already exists. Pass --force to overwrite.", path.string());
    return 2;
  }
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
  try {
    write_file(path, rendered, force);
  } catch (const OSError&) {
    // Created by someone else between the check and the write.
    if (!force && stdfs::exists(path, ec)) {
      admin_logger().error("%s already exists. Pass --force to overwrite.", path.string());
      return 2;
    }
    throw;
  }
  std::cout << "Wrote " << kind << " template → " << path.string() << '\n';
  return 0;
}

}  // namespace kesto::admin
