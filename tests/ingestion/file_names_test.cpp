// File names as document ids and manifest keys: a name that is not UTF-8 gets a text form that
// is valid UTF-8 and leads back to the file, and every valid name stays as it is.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kesto/core/text.hpp"
#include "kesto/ingestion/corpus_walk.hpp"
#include "kesto/ingestion/file_names.hpp"
#include "support/test_support.hpp"

namespace kesto::ingestion {
namespace {

namespace stdfs = std::filesystem;

TEST(FileNames, EscapedFormsAreValidTextAndLeadBackToTheBytes) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases{
      {"export.md", "export.md"},
      {"stories/Z\xc3\xa4hler-\xe2\x82\xac.md", "stories/Z\xc3\xa4hler-\xe2\x82\xac.md"},
      {"replacement-\xef\xbf\xbd.md", "replacement-\xef\xbf\xbd.md"},  // a real U+FFFD is valid
      {"spec-\xff.md", "spec-\\xff.md"},
      {"docs/caf\xe9/men\xfc.md", "docs/caf\\xe9/men\\xfc.md"},       // Latin-1 folder and file
      {"cut-\xc3", "cut-\\xc3"},                                      // a sequence cut short
      {"surrogate-\xed\xa0\x80.md", "surrogate-\\xed\\xa0\\x80.md"},  // an encoded surrogate
      {"mixed-\xc3\xa4-\x80.md", "mixed-\xc3\xa4-\\x80.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escape_name(c.bytes), c.text);
    EXPECT_TRUE(text::is_valid_utf8(escape_name(c.bytes)));
    EXPECT_EQ(unescape_name(c.text), c.bytes);
  }
  // Valid names that only look escaped name themselves.
  for (const std::string name : {"regex\\x41.md", "notes\\xc3\\xa4.md", "tail\\x", "tail\\xf", "upper\\xFF.md"}) {
    EXPECT_EQ(unescape_name(name), name) << name;
  }
}

TEST(FileNames, ATreeWithANameThatIsNotUtf8IsListedAndJoinedBack) {
  testing::TempDir root;
  testing::write_file(root / "stories" / "export-\xff.md", "# Export\n");
  testing::write_file(root / "stories" / "Z\xc3\xa4hler.md", "# Counter\n");
  std::vector<std::string> files;
  for (const auto& entry : list_tree(root.path())) {
    if (!entry.is_regular) continue;
    files.push_back(entry.rel);
    EXPECT_TRUE(stdfs::is_regular_file(join_rel(root.path(), entry.rel))) << entry.rel;
    EXPECT_EQ(relative_posix(join_rel(root.path(), entry.rel), root.path()), entry.rel);
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"stories/Z\xc3\xa4hler.md", "stories/export-\\xff.md"}));
}

}  // namespace
}  // namespace kesto::ingestion
