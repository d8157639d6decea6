#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kesto::testing {

// A fresh folder under the system's temporary directory, removed with everything in it
// when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with no value, unsets) one process environment variable and restores
// the previous state when it goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Removes every KESTO_* variable (and the token variables the system reads) for the
// lifetime of the object, so a test starts from a clean environment.
class CleanKestoEnv {
 public:
  CleanKestoEnv();
  ~CleanKestoEnv();
  CleanKestoEnv(const CleanKestoEnv&) = delete;
  CleanKestoEnv& operator=(const CleanKestoEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Changes the current directory for the lifetime of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path previous_;
};

// A test fixture that runs each test with no KESTO_* variables, a fresh user home directory
// (HOME) and a fresh current directory, all restored afterwards.
class IsolatedHomeTest : public ::testing::Test {
 protected:
  CleanKestoEnv clean_env_;
  TempDir user;
  ScopedEnv home_{"HOME", user.path().string()};
  TempDir work;
  ScopedCwd cwd_{work.path()};
};

// The message of the error `f` throws, or "" when it returns normally.
std::string message_of(const std::function<void()>& f);

// Whether `needle` occurs in `haystack`.
inline bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// `text` with every run of blanks, tabs and newlines folded to one blank and none at either
// end, so wrapped help text can be searched.
std::string folded(const std::string& text);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace kesto::testing
