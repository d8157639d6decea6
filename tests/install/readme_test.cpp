// The README as a newcomer reads it: the install recipe builds what `make release` builds, names
// every program that gets installed, and the settings a first run needs are where a user looks.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kesto/ingestion/code_loader.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kCheckout = stdfs::path(KESTO_TEST_FIXTURES).parent_path().parent_path();

std::string readme() {
  return testing::read_file(kCheckout / "README.md");
}

// The text of the README section that starts with `heading` (a whole line), up to the next
// heading of the same or a higher level.
std::string section(const std::string& text, const std::string& heading) {
  const auto at = text.find("\n" + heading + "\n");
  if (at == std::string::npos) return {};
  const std::string level = heading.substr(0, heading.find(' ') + 1);
  std::size_t end = at + heading.size() + 1;
  for (std::size_t pos = text.find('\n', end); pos != std::string::npos; pos = text.find('\n', pos + 1)) {
    const std::size_t hashes = text.find_first_not_of('#', pos + 1) - (pos + 1);
    if (hashes > 0 && hashes <= level.size() - 1 && text[pos + 1 + hashes] == ' ') return text.substr(at, pos - at);
  }
  return text.substr(at);
}

// The programs a build installs: one per programs/kesto-*.cpp.
std::vector<std::string> programs() {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(kCheckout / "programs")) {
    const std::string name = entry.path().stem().string();
    if (name.starts_with("kesto-") && entry.path().extension() == ".cpp") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Readme, TheInstallSentenceNamesEveryInstalledProgram) {
  const std::string text = readme();
  const auto at = text.find("To install the ");
  ASSERT_NE(at, std::string::npos);
  const std::string sentence = text.substr(at, text.find("```", at) - at);
  ASSERT_EQ(programs().size(), 9u);
  EXPECT_NE(sentence.find("nine programs"), std::string::npos) << sentence;
  for (const auto& program : programs()) {
    EXPECT_NE(sentence.find("`" + program + "`"), std::string::npos) << program << " in: " << sentence;
  }
}

// `make release` configures with the generator the Makefile picks (Ninja when installed) and
// builds with a job per core; the README's recipe does the same.
TEST(Readme, TheReleaseRecipeBuildsAsMakeReleaseDoes) {
  const std::string makefile = testing::read_file(kCheckout / "Makefile");
  ASSERT_NE(makefile.find("GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo \"-G Ninja\")"),
            std::string::npos);
  ASSERT_NE(makefile.find("cmake -S . -B $(RELEASE_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release"), std::string::npos);
  ASSERT_NE(makefile.find("cmake --build $(RELEASE_BUILD) -j $(JOBS)"), std::string::npos);
  ASSERT_NE(makefile.find("JOBS ?= $(shell nproc)"), std::string::npos);

  // Like `make release`, the recipe builds no tests and no benchmarks.
  ASSERT_NE(makefile.find("-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKESTO_BUILD_BENCH=OFF"), std::string::npos);
  const std::string text = readme();
  const auto at = text.find("cmake -S . -B build-release");
  ASSERT_NE(at, std::string::npos);
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(line.find(" -G Ninja "), std::string::npos) << line;
  EXPECT_NE(line.find("-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKESTO_BUILD_BENCH=OFF"), std::string::npos)
      << line;
  const auto build_at = text.find("cmake --build build-release", at);
  ASSERT_NE(build_at, std::string::npos);
  const std::string build_line = text.substr(build_at, text.find('\n', build_at) - build_at);
  EXPECT_EQ(build_line, "cmake --build build-release -j \"$(nproc)\"");
}

// The code root and the offline recipe are named in the configuration section, where a user
// looks for settings, and the code root again where the audit is described.
TEST(Readme, CodeRootAndOfflineSettingsAreDocumentedWhereUsersLook) {
  const std::string text = readme();
  const std::string settings = section(text, "### Settings");
  ASSERT_FALSE(settings.empty());
  EXPECT_NE(settings.find("`KESTO_CODE_ROOT`"), std::string::npos);
  EXPECT_NE(settings.find("KESTO_RERANK_ENABLED=0"), std::string::npos);
  EXPECT_NE(settings.find("Local models"), std::string::npos);
  const std::string audit = section(text, "## kesto-audit");
  EXPECT_NE(audit.find("`KESTO_CODE_ROOT`"), std::string::npos);
  EXPECT_NE(audit.find("code_root"), std::string::npos);
}

// "What it does not do" says which languages the code axis reads: every extension it reads.
TEST(Readme, TheCodeAxisLanguagesAreNamed) {
  const std::string limits = section(readme(), "## What it does not do");
  ASSERT_FALSE(limits.empty());
  for (const auto& [extension, language] : ingestion::EXTENSION_LANGUAGE) {
    EXPECT_NE(limits.find("`" + std::string(extension) + "`"), std::string::npos) << extension;
  }
}

}  // namespace
}  // namespace kesto
