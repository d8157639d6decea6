// Archives with members beyond the size caps, written here with libarchive.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "kesto/preingest/convert.hpp"
#include "kesto/preingest/document_tools.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using preingest::document_tools::ZIP_MEMBER_MAX_BYTES;
using preingest::document_tools::ZIP_TOTAL_MAX_BYTES;

struct Member {
  std::string name;
  std::string data;
};

void write_zip(const stdfs::path& path, const std::vector<Member>& members) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(a, m.data.data(), m.data.size()), static_cast<la_ssize_t>(m.data.size()));
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST(ArchiveCaps, AMemberOverTheCapIsListedNotConverted) {
  testing::TempDir dir;
  write_zip(dir / "big.zip", {{"dump/huge.txt", std::string(ZIP_MEMBER_MAX_BYTES + 1, '0')},
                              {"small.md", "# Small note on BUG-2291\n"},
                              {"inner.zip", "PK"},
                              {"Caf\xE9.txt", "menu"}});
  auto r = preingest::convert_file(dir / "big.zip");
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.md_text.find("## dump/huge.txt\n\n(not converted: larger than the size cap)\n"), std::string::npos)
      << r.md_text;
  EXPECT_NE(r.md_text.find("## small.md\n\n# Small note on BUG-2291\n"), std::string::npos) << r.md_text;
  EXPECT_NE(r.md_text.find("## inner.zip\n\n(nested archive not expanded)"), std::string::npos) << r.md_text;
  EXPECT_NE(r.md_text.find("## Caf\u00e9.txt\n\nmenu"), std::string::npos) << r.md_text;
}

TEST(ArchiveCaps, ReadingStopsWhenTheWholeArchiveExpandsBeyondTheCap) {
  testing::TempDir dir;
  std::vector<Member> members;
  const std::size_t each = ZIP_MEMBER_MAX_BYTES - 1;
  for (std::size_t i = 0; i * each <= ZIP_TOTAL_MAX_BYTES + each; ++i) {
    members.push_back({"part-" + std::to_string(i) + ".txt", std::string(each, 'x')});
  }
  members.push_back({"after.md", "# never read\n"});
  write_zip(dir / "bomb.zip", members);
  auto r = preingest::convert_file(dir / "bomb.zip");
  EXPECT_NE(r.md_text.find("(further members not read: the archive expands beyond the size cap)"), std::string::npos);
  EXPECT_EQ(r.md_text.find("never read"), std::string::npos);
}

TEST(ArchiveCaps, ADamagedArchiveIsAConverterErrorOfThatFile) {
  testing::TempDir dir;
  testing::write_file(dir / "broken.zip", "PK\x03\x04 this is no archive");
  auto r = preingest::convert_file(dir / "broken.zip");
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].rfind("converter error: ", 0), 0u) << r.warnings[0];
}

}  // namespace
}  // namespace kesto
