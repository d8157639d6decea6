// The one table of the prose loaders: every prose axis has a row, the id a file's document gets
// when it is read alone is the id its folder's loader gives it, only the axes with an agent
// offer one, and the code axis has no prose reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/ingestion/axis_sources.hpp"
#include "support/test_support.hpp"

namespace kesto::ingestion {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kSample = stdfs::path(KESTO_TEST_FIXTURES) / ".." / ".." / "examples" / "sample-corpus";

TEST(ProseAxisReaders, EachAxisReadsAFileAsItsFolderLoaderDoes) {
  struct Case {
    Axis axis;
    stdfs::path file;  // below the axis's folder of the sample corpus
    std::string id;
    bool agent;
  };
  const Case cases[] = {
      {Axis::specs, "stories/US-101-reserve-locker.md", "US-101", true},
      {Axis::bugs, "BUG-214.json", "BUG-214", true},
      {Axis::devops, "features/WI-88.md", "WI-88", false},
  };
  ASSERT_EQ(prose_axis_readers().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(axis_name(c.axis)));
    const ProseAxisReader& reader = prose_axis_reader(c.axis);
    EXPECT_EQ(&reader, &prose_axis_readers()[i]) << "listed in the order of the axes";
    EXPECT_EQ(reader.axis, c.axis);
    const stdfs::path root = kSample / std::string(axis_name(c.axis));
    EXPECT_EQ(reader.doc_id(root / c.file, root), c.id);
    EXPECT_EQ(reader.read_one(root / c.file, root).id(), c.id);
    std::vector<std::string> loaded;
    for (const auto& doc : reader.load(root, {})) loaded.push_back(doc.id());
    EXPECT_NE(std::find(loaded.begin(), loaded.end(), c.id), loaded.end());
    EXPECT_EQ(static_cast<bool>(reader.agent), c.agent);
  }
  EXPECT_THROW(prose_axis_reader(Axis::code), ValueError);
}

}  // namespace
}  // namespace kesto::ingestion
