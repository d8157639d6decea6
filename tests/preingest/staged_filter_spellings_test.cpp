// The staged-source filter compares paths, not texts: the axis root and the walked files may
// be spelt with "." components, repeated or trailing separators and still name the same tree.

#include <gtest/gtest.h>

#include "kesto/preingest/source_index.hpp"

namespace kesto::preingest::source_index {
namespace {

namespace stdfs = std::filesystem;

TEST(StagedFilterSpellings, AcceptsEverySpellingOfTheAxisRoot) {
  const std::vector<std::string> roots{"/w/st/p/specs", "/w/./st/p/specs", "/w/st/p/specs/", "/w//st/./p/specs/.",
                                       "/w/tmp/../st/p/specs"};
  const std::vector<std::string> files{"/w/st/p/specs/k-1/US-1042.md", "/w/./st/p/specs/k-1/US-1042.md",
                                       "/w/st/p/specs/./k-1//sub/ADR-007.md"};
  for (const auto& root : roots) {
    auto accept = staged_path_filter(root, {"k-1"});
    for (const auto& file : files) EXPECT_TRUE(accept(file)) << root << " / " << file;
    EXPECT_FALSE(accept("/w/st/p/specs/k-2/US-1042.md")) << root;
    EXPECT_FALSE(accept("/w/st/p/specs/stray.md")) << root;
    EXPECT_FALSE(accept("/w/st/p/specs/./stray.md")) << root;
    EXPECT_FALSE(accept("/w/st/p/specs")) << root;
    EXPECT_FALSE(accept("/w/st/p/bugs/k-1/BUG-2291.json")) << root;
    EXPECT_FALSE(accept("/w/st/p/specs/k-1/../k-2/US-1042.md")) << root << ": .. leaves the source";
  }
}

}  // namespace
}  // namespace kesto::preingest::source_index
