#include "kesto/core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "kesto/core/env.hpp"
#include "kesto/core/env_file.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/text.hpp"

namespace kesto::paths {

namespace stdfs = std::filesystem;

namespace {

std::optional<stdfs::path> home_of(const std::string& user) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(static_cast<std::size_t>(size > 0 ? size : 16384), '\0');
  struct passwd pw {};
  struct passwd* result = nullptr;
  int rc = user.empty() ? getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result)
                        : getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &result);
  if (rc != 0 || result == nullptr || pw.pw_dir == nullptr) return std::nullopt;
  return stdfs::path(pw.pw_dir);
}

std::optional<std::string> first_value_in(const stdfs::path& file, const char* key) {
  for (const auto& line : env_file::read_env(file)) {
    if (env_file::is_line_of_key(line, key)) return line.substr(std::char_traits<char>::length(key) + 1);
  }
  return std::nullopt;
}

}  // namespace

stdfs::path normalise(const stdfs::path& path) {
  const stdfs::path root = path.root_path();
  std::vector<stdfs::path> parts;
  auto prefix = [&]() {
    stdfs::path p = root;
    for (const auto& part : parts) p /= part;
    return p;
  };
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) {
        if (!path.has_root_directory()) parts.push_back(part);
        continue;
      }
      std::error_code ec;
      if (parts.back() != ".." && !stdfs::is_symlink(stdfs::symlink_status(prefix(), ec))) {
        parts.pop_back();
        continue;
      }
    }
    parts.push_back(part);
  }
  stdfs::path out = prefix();
  if (out.empty() && !path.empty()) return ".";
  return out;
}

stdfs::path user_home() {
  if (auto home = env_nonempty("HOME")) return stdfs::path(*home);
  if (auto home = home_of("")) return *home;
  throw RuntimeError("Could not determine home directory.");
}

std::optional<std::string> expand_user(const std::string& text) {
  if (text.empty() || text[0] != '~') return text;
  const std::size_t slash = text.find('/');
  const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : text.substr(slash);
  std::string home;
  if (user.empty()) {
    home = user_home().string();
  } else if (auto found = home_of(user)) {
    home = found->string();
  } else {
    return std::nullopt;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home == "/" && !rest.empty()) return rest;
  return home + rest;
}

stdfs::path resolve_links(const stdfs::path& path, std::error_code& error) {
  const stdfs::path absolute = stdfs::absolute(path, error);
  if (error) return {};
  const stdfs::path resolved = stdfs::weakly_canonical(absolute, error);
  if (error) return {};
  return normalise(resolved);
}

stdfs::path resolve_links_or_normal(const stdfs::path& path) {
  std::error_code error;
  stdfs::path resolved = resolve_links(path, error);
  if (!error) return resolved;
  const stdfs::path absolute = stdfs::absolute(path, error);
  return normalise(error ? path : absolute);
}

std::optional<stdfs::path> resolve_location(const std::string& raw) {
  std::string value = text::strip(raw);
  if (value.empty()) return std::nullopt;
  // An unknown user leaves the text as it was, like a shell does.
  value = expand_user(value).value_or(value);
  stdfs::path path(value);
  if (path.is_absolute()) return normalise(path);
  return normalise(stdfs::current_path() / path);
}

std::optional<stdfs::path> from_env(const char* name) {
  return resolve_location(env_text(name).value_or(""));
}

stdfs::path kesto_home() {
  if (auto home = from_env(HOME_ENV)) return *home;
  return user_home() / ".kesto";
}

stdfs::path default_persist_dir() {
  return kesto_home() / "data";
}

StoreLocation store_location_from(const std::vector<stdfs::path>& env_files) {
  if (auto dir = resolve_location(env_text_any_case(PERSIST_ENV).value_or(""))) {
    return {.dir = *dir, .from_environment = true};
  }
  for (auto file = env_files.rbegin(); file != env_files.rend(); ++file) {
    auto value = first_value_in(*file, PERSIST_ENV);
    if (!value) continue;
    std::string text = text::strip(*value);
    // A relative location is the file's own: <home>/.env names a folder of the home, wherever
    // the home has been copied or moved to.
    if (!text.empty() && text[0] != '~' && stdfs::path(text).is_relative() && file->has_parent_path()) {
      text = (file->parent_path() / text).string();
    }
    if (auto dir = resolve_location(text)) return {.dir = *dir, .env_file = *file};
  }
  return {.dir = default_persist_dir()};
}

stdfs::path persist_dir_from(const std::vector<stdfs::path>& env_files) {
  return store_location_from(env_files).dir;
}

std::optional<stdfs::path> recorded_store_outside_home() {
  auto [home_env, cwd_env] = env_file_chain();
  const StoreLocation location = store_location_from({home_env, cwd_env});
  if (!location.env_file || *location.env_file != home_env) return std::nullopt;
  std::error_code ec;
  auto real = [&](const stdfs::path& p) {
    auto canon = stdfs::weakly_canonical(p, ec);
    return ec ? normalise(p) : normalise(canon);
  };
  const stdfs::path home = real(kesto_home());
  const stdfs::path store = real(location.dir);
  auto [home_end, store_at] = std::mismatch(home.begin(), home.end(), store.begin(), store.end());
  if (home_end == home.end()) return std::nullopt;
  return location.dir;
}

stdfs::path persist_dir() {
  auto [home_env, cwd_env] = env_file_chain();
  return persist_dir_from({home_env, cwd_env});
}

stdfs::path staging_root(const std::optional<std::string>& staging) {
  if (auto dir = staging ? resolve_location(*staging) : from_env(STAGING_ENV)) return *dir;
  return kesto_home() / "staging";
}

stdfs::path staging_axis_dir(const std::string& project, const std::string& axis,
                             const std::optional<std::string>& staging) {
  return staging_root(staging) / project / axis;
}

std::pair<stdfs::path, stdfs::path> env_file_chain() {
  return {kesto_home() / ENV_FILENAME, stdfs::path(ENV_FILENAME)};
}

stdfs::path bootstrap_persist_dir() {
  stdfs::path env_path = kesto_home() / ENV_FILENAME;
  std::string existing;
  bool exists = fs::is_regular_file(env_path);
  if (exists) {
    existing = fs::read_utf8(env_path);
    for (const auto& line : text::splitlines(existing)) {
      if (env_file::is_line_of_key(line, PERSIST_ENV)) return persist_dir();
    }
  }
  // Recorded relative to the home, so that a copy of the home uses its own store.
  std::string value = default_persist_dir().lexically_relative(kesto_home()).string();
  std::string line = std::string(PERSIST_ENV) + "=" + value + "\n";
  stdfs::create_directories(env_path.parent_path());
  std::FILE* f = std::fopen(env_path.c_str(), exists ? "ae" : "we");
  if (f == nullptr) raise_os_error(errno, env_path.string());
  std::string out;
  if (exists && !existing.empty() && existing.back() != '\n') out = "\n";
  out += line;
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  int err = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) raise_os_error(err, env_path.string());
  get_logger("kesto.paths").info("Bootstrapped %s=%s in %s", PERSIST_ENV, value, env_path);
  return persist_dir();
}

bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace kesto::paths

namespace kesto::paths {

std::optional<std::string> broad_folder_reason(const stdfs::path& folder) {
  const stdfs::path real = resolve_links_or_normal(folder);
  if (real == real.root_path()) return "the root of the file system";
  std::vector<stdfs::path> homes{"/root", "/home"};
  try {
    homes.push_back(resolve_links_or_normal(user_home()));
  } catch (const std::exception&) {
    // No home to tell: the fixed ones still hold.
  }
  if (real.parent_path() == "/home" || std::find(homes.begin(), homes.end(), real) != homes.end()) {
    return "a home folder";
  }
  std::optional<stdfs::path> own_home;
  std::optional<stdfs::path> store;
  try {
    own_home = resolve_links_or_normal(kesto_home());
  } catch (const std::exception&) {
    // Not known here: nothing to compare with.
  }
  try {
    store = resolve_links_or_normal(persist_dir());
  } catch (const std::exception&) {
    // Not known here: nothing to compare with.
  }
  if (own_home && real == *own_home) return "Kesto's home folder";
  if (store && lies_within(real, *store)) return "Kesto's store";
  return std::nullopt;
}

}  // namespace kesto::paths
