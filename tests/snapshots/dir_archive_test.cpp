#include "kesto/snapshots/dir_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/process.hpp"
#include "snapshots/zone_fixture.hpp"
#include "support/test_support.hpp"

namespace kesto::snapshots {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::read_file;
using kesto::testing::TempDir;
using kesto::testing::write_file;
using testing::gzip_members;

struct Member {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content{};
  std::string symlink{};
  std::string hardlink{};
  mode_t perm = 0644;
};

la_ssize_t append(archive*, void* client, const void* buffer, size_t length) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

std::string make_archive(const std::vector<Member>& members, bool gzip = true) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_open(a, &out, nullptr, append, nullptr);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.perm);
    if (!m.symlink.empty()) archive_entry_set_symlink(e, m.symlink.c_str());
    if (!m.hardlink.empty()) archive_entry_set_hardlink(e, m.hardlink.c_str());
    if (m.type == AE_IFCHR || m.type == AE_IFBLK) archive_entry_set_rdev(e, makedev(1, 3));
    archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    archive_write_header(a, e);
    if (!m.content.empty()) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

struct Listed {
  std::string name;
  mode_t type;
  std::string symlink;
  std::string content;
};

std::vector<Listed> list_archive(const std::string& raw) {
  std::vector<Listed> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, raw.data(), raw.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Listed item{archive_entry_pathname(e), archive_entry_filetype(e),
                archive_entry_symlink(e) != nullptr ? archive_entry_symlink(e) : "", ""};
    char buffer[4096];
    la_ssize_t n = 0;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) item.content.append(buffer, static_cast<size_t>(n));
    out.push_back(item);
  }
  archive_read_free(a);
  return out;
}

// Every path below `root`, links not followed, as relative texts.
std::set<std::string> tree(const stdfs::path& root) {
  std::set<std::string> out;
  if (!stdfs::exists(stdfs::symlink_status(root))) return out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    out.insert(it->path().lexically_relative(root).string());
  }
  return out;
}

mode_t perm_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class DirArchiveTest : public ::testing::Test {
 protected:
  TempDir base;
  stdfs::path graph = base / "graph" / "001";

  void fill_graph() {
    stdfs::create_directories(graph / "exports");
    write_file(graph / "graph.db", std::string("SQLite format 3\0\x01\x02", 18));
    write_file(graph / "exports" / "entités-ADR-007.json", "{\"id\": \"ADR-007\", \"titre\": \"Décision\"}\n");
    write_file(graph / "b.txt", "BUG-2291 closed by US-1042\n");
    stdfs::create_symlink("exports/entités-ADR-007.json", graph / "latest.json");
  }
};

// Text that compresses as a store's files do, about `bytes` long.
std::string store_like_text(std::size_t bytes, unsigned seed) {
  std::mt19937 gen(seed);
  const std::vector<std::string> words = {"US-1042", "BUG-2291", "ADR-007", "offline",    "sync", "Décision",
                                          "順序",    "outbox",   "0.25",    "inspection", "\n"};
  std::string out;
  while (out.size() < bytes) {
    out += words[gen() % words.size()];
    out += std::to_string(gen() % 100000);
    out += ' ';
  }
  return out;
}

TEST_F(DirArchiveTest, LargeDirectoryIsARunOfGzipMembersThatTarAndLoadBothRead) {
  stdfs::path big = base / "store";
  write_file(big / "vectors.sqlite3", store_like_text(9 * 1024 * 1024, 7));
  write_file(big / "graph" / "001" / "graph.db", store_like_text(300 * 1024, 8));
  write_file(big / "projects.json", "{\"projects\": {}, \"version\": 1}");
  const std::string raw = dump_dir(big);
  EXPECT_GT(gzip_members(raw), 1);

  // Handed on in pieces, the bytes are the same.
  std::string pieces;
  int calls = 0;
  ASSERT_TRUE(dump_dir_to(big, [&](std::string_view piece) {
    pieces.append(piece);
    ++calls;
  }));
  EXPECT_GT(calls, 1);
  EXPECT_TRUE(pieces == raw);
  EXPECT_FALSE(dump_dir_to(base / "absent", [&](std::string_view) { ADD_FAILURE(); }));

  // Plain tar reads the run as one stream.
  write_file(base / "store.tgz", raw);
  stdfs::create_directories(base / "by-tar");
  process::RunResult tar =
      process::run({"tar", "-xzf", (base / "store.tgz").string(), "-C", (base / "by-tar").string()});
  ASSERT_EQ(tar.exit_code, 0) << tar.err;
  EXPECT_EQ(tree(base / "by-tar"), tree(big));
  EXPECT_TRUE(read_file(base / "by-tar" / "vectors.sqlite3") == read_file(big / "vectors.sqlite3"));

  // So does the loader, from memory and from the file.
  load_dir(base / "from-memory", raw);
  EXPECT_TRUE(read_file(base / "from-memory" / "vectors.sqlite3") == read_file(big / "vectors.sqlite3"));
  write_file(base / "from-file" / "stale.txt", "stale");
  load_dir_file(base / "from-file", base / "store.tgz");
  EXPECT_EQ(tree(base / "from-file"), tree(big));
  EXPECT_EQ(read_file(base / "from-file" / "graph" / "001" / "graph.db"),
            read_file(big / "graph" / "001" / "graph.db"));
}

TEST_F(DirArchiveTest, AFailingReceiverEndsTheDump) {
  stdfs::path big = base / "store";
  write_file(big / "vectors.sqlite3", store_like_text(9 * 1024 * 1024, 9));
  int calls = 0;
  EXPECT_THROW(dump_dir_to(big,
                           [&](std::string_view) {
                             if (++calls == 2) throw RuntimeError("upload refused");
                           }),
               RuntimeError);
  EXPECT_EQ(calls, 2);
}

TEST_F(DirArchiveTest, ABrokenArchiveFileChangesNothing) {
  fill_graph();
  std::string raw = dump_dir(graph);
  write_file(base / "cut.tgz", raw.substr(0, raw.size() / 2));
  write_file(base / "target" / "kept.txt", "kept");
  EXPECT_THROW(load_dir_file(base / "target", base / "cut.tgz"), ArchiveError);
  EXPECT_EQ(tree(base / "target"), (std::set<std::string>{"kept.txt"}));
}

TEST_F(DirArchiveTest, MissingDirectoryDumpsToNoBytes) {
  EXPECT_EQ(dump_dir(graph), "");
  stdfs::create_directories(graph.parent_path());
  stdfs::create_directory_symlink(base / "gone", graph);
  EXPECT_EQ(dump_dir(graph), "");
}

TEST_F(DirArchiveTest, EmptyDirectoryHoldsOnlyItself) {
  stdfs::create_directories(graph);
  std::string raw = dump_dir(graph);
  ASSERT_GE(raw.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x8b);
  std::vector<Listed> listed = list_archive(raw);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].name == "." || listed[0].name == "./") << listed[0].name;
  EXPECT_EQ(listed[0].type, static_cast<mode_t>(AE_IFDIR));
}

TEST_F(DirArchiveTest, DumpListsEveryEntryInSortedOrderWithLinksKept) {
  fill_graph();
  std::string raw = dump_dir(graph);
  // The gzip header's extra flags say "maximum compression".
  EXPECT_EQ(static_cast<unsigned char>(raw[8]), 2);
  std::vector<std::string> names;
  for (const Listed& item : list_archive(raw)) {
    std::string name = item.name;
    if (name.size() > 1 && name.back() == '/') name.pop_back();
    names.push_back(name);
    if (name == "./latest.json") {
      EXPECT_EQ(item.type, static_cast<mode_t>(AE_IFLNK));
      EXPECT_EQ(item.symlink, "exports/entités-ADR-007.json");
    }
    if (name == "./b.txt") {
      EXPECT_EQ(item.content, "BUG-2291 closed by US-1042\n");
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{".", "./b.txt", "./exports", "./exports/entités-ADR-007.json",
                                             "./graph.db", "./latest.json"}));
}

TEST_F(DirArchiveTest, EntriesLeftOutGoWithEverythingBeneathThemAtTheTopOnly) {
  fill_graph();
  write_file(graph / "vector-maps" / "117_prod_bug_memory.map", "abgeleitet");
  write_file(graph / "exports" / "vector-maps", "a file of that name further down stays");
  std::string raw;
  ASSERT_TRUE(dump_dir_to(graph, [&](std::string_view piece) { raw.append(piece); }, {"vector-maps"}));
  std::vector<std::string> names;
  for (const Listed& item : list_archive(raw)) {
    std::string name = item.name;
    if (name.size() > 1 && name.back() == '/') name.pop_back();
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{".", "./b.txt", "./exports", "./exports/entités-ADR-007.json",
                                             "./exports/vector-maps", "./graph.db", "./latest.json"}));
}

TEST_F(DirArchiveTest, RoundTripReplacesTheDirectory) {
  fill_graph();
  stdfs::permissions(graph / "b.txt", static_cast<stdfs::perms>(0750));
  std::string raw = dump_dir(graph);

  write_file(graph / "stale.db-wal", "left over");
  write_file(graph / "b.txt", "changed");
  stdfs::remove(graph / "graph.db");
  load_dir(graph, raw);

  EXPECT_EQ(tree(graph),
            (std::set<std::string>{"b.txt", "exports", "exports/entités-ADR-007.json", "graph.db", "latest.json"}));
  EXPECT_EQ(read_file(graph / "b.txt"), "BUG-2291 closed by US-1042\n");
  EXPECT_EQ(read_file(graph / "graph.db"), std::string("SQLite format 3\0\x01\x02", 18));
  EXPECT_EQ(stdfs::read_symlink(graph / "latest.json"), "exports/entités-ADR-007.json");
  EXPECT_EQ(read_file(graph / "latest.json"), "{\"id\": \"ADR-007\", \"titre\": \"Décision\"}\n");
  EXPECT_EQ(perm_of(graph / "b.txt"), 0750u);
  // No staging or set-aside directory stays behind.
  EXPECT_EQ(tree(base / "graph"), [&] {
    std::set<std::string> expected{"001"};
    for (const std::string& p : tree(graph)) expected.insert("001/" + p);
    return expected;
  }());
}

TEST_F(DirArchiveTest, InPlaceLoadKeepsTheDirectoryItselfAndReplacesItsEntries) {
  fill_graph();
  std::string raw = dump_dir(graph);
  std::set<std::string> expected = tree(graph);
  write_file(graph / "stale.db-wal", "left over");
  stdfs::create_directories(graph / "old-exports" / "2025");
  write_file(graph / "b.txt", "changed");
  struct stat before {};
  ASSERT_EQ(::stat(graph.c_str(), &before), 0);

  load_dir_in_place(graph, raw);
  struct stat after {};
  ASSERT_EQ(::stat(graph.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(tree(graph), expected);
  EXPECT_EQ(read_file(graph / "b.txt"), "BUG-2291 closed by US-1042\n");
  EXPECT_EQ(tree(base / "graph").size(), expected.size() + 1);

  stdfs::path missing = base / "elsewhere" / "store";
  load_dir_in_place(missing, raw);
  EXPECT_EQ(tree(missing), expected);
}

TEST_F(DirArchiveTest, LoadCreatesAMissingDirectoryAndItsParents) {
  fill_graph();
  std::string raw = dump_dir(graph);
  stdfs::path elsewhere = base / "restored" / "store" / "graph" / "001";
  load_dir(elsewhere, raw);
  EXPECT_EQ(tree(elsewhere), tree(graph));
}

TEST_F(DirArchiveTest, LoadThroughALinkedDirectoryKeepsTheLink) {
  fill_graph();
  std::string raw = dump_dir(graph);
  stdfs::path real = base / "volume" / "graph-001";
  stdfs::create_directories(real);
  write_file(real / "old.txt", "old");
  stdfs::path link = base / "linked";
  stdfs::create_directory_symlink(real, link);
  load_dir(link, raw);
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_EQ(tree(real), tree(graph));
}

TEST_F(DirArchiveTest, ModesAreMaskedAndDirectoryModesNotApplied) {
  std::string raw = make_archive({
      {.name = "./", .type = AE_IFDIR, .perm = 0700},
      {.name = "./setuid", .content = "x", .perm = 04777},
      {.name = "./readonly", .content = "x", .perm = 0444},
      {.name = "./group-exec", .content = "x", .perm = 0070},
      {.name = "./tool.sh", .content = "#!/bin/sh\n", .perm = 0775},
      {.name = "./locked", .type = AE_IFDIR, .perm = 0000},
  });
  load_dir(graph, raw);
  EXPECT_EQ(perm_of(graph / "setuid"), 0755u);
  EXPECT_EQ(perm_of(graph / "readonly"), 0644u);
  EXPECT_EQ(perm_of(graph / "group-exec"), 0640u);
  EXPECT_EQ(perm_of(graph / "tool.sh"), 0755u);
  EXPECT_EQ(perm_of(graph / "locked") & 0700u, 0700u);
  EXPECT_EQ(perm_of(graph) & 0700u, 0700u);
}

TEST_F(DirArchiveTest, MissingParentsAreMadeAndDotsFolded) {
  std::string raw = make_archive(
      {{.name = "deep/er/file.txt", .content = "deep"}, {.name = "./a/./b/../c.txt", .content = "folded"}});
  load_dir(graph, raw);
  EXPECT_EQ(read_file(graph / "deep" / "er" / "file.txt"), "deep");
  EXPECT_EQ(read_file(graph / "a" / "c.txt"), "folded");
}

TEST_F(DirArchiveTest, InsideLinksAreKept) {
  std::string raw = make_archive({{.name = "./", .type = AE_IFDIR},
                                  {.name = "./sub/data.json", .content = "{}"},
                                  {.name = "./to-sub", .type = AE_IFLNK, .symlink = "sub"},
                                  {.name = "./sub/up", .type = AE_IFLNK, .symlink = "../to-sub/data.json"},
                                  {.name = "./copy.json", .type = AE_IFREG, .hardlink = "./sub/data.json"}});
  load_dir(graph, raw);
  EXPECT_EQ(read_file(graph / "sub" / "up"), "{}");
  EXPECT_EQ(read_file(graph / "copy.json"), "{}");
  EXPECT_EQ(stdfs::read_symlink(graph / "to-sub"), "sub");
}

struct HostileCase {
  const char* what;
  std::vector<Member> members;
};

void PrintTo(const HostileCase& c, std::ostream* out) {
  *out << c.what;
}

class HostileArchiveTest : public DirArchiveTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileArchiveTest, IsRefusedAndLeavesEverythingAsItWas) {
  fill_graph();
  write_file(base / "outside.txt", "untouched");
  std::set<std::string> graph_before = tree(graph);
  std::set<std::string> base_before = tree(base.path());

  std::vector<Member> members{{.name = "./", .type = AE_IFDIR}, {.name = "./good.txt", .content = "good"}};
  for (const Member& m : GetParam().members) members.push_back(m);
  members.push_back({.name = "./after.txt", .content = "after"});
  std::string archive = make_archive(members);
  EXPECT_THROW(load_dir(graph, archive), ArchiveError) << GetParam().what;
  std::string message = kesto::testing::message_of([&] { load_dir(graph, archive); });
  EXPECT_EQ(message.rfind("Refused archive member '", 0), 0u) << message;

  EXPECT_EQ(tree(graph), graph_before);
  EXPECT_EQ(tree(base.path()), base_before);
  EXPECT_THROW(load_dir_in_place(graph, archive), ArchiveError) << GetParam().what;
  EXPECT_EQ(tree(base.path()), base_before);
  EXPECT_EQ(read_file(graph / "b.txt"), "BUG-2291 closed by US-1042\n");
  EXPECT_EQ(read_file(base / "outside.txt"), "untouched");
  EXPECT_FALSE(stdfs::exists(base / "evil"));
  EXPECT_FALSE(stdfs::exists(base / "graph" / "evil"));
  EXPECT_FALSE(stdfs::exists("/tmp/kesto-evil.txt"));
  EXPECT_FALSE(stdfs::exists("/abs"));
}

INSTANTIATE_TEST_SUITE_P(
    Members, HostileArchiveTest,
    ::testing::Values(
        HostileCase{"parent reference", {{.name = "../evil", .content = "x"}}},
        HostileCase{"absolute name", {{.name = "/tmp/kesto-evil.txt", .content = "x"}}},
        HostileCase{"absolute name behind slashes", {{.name = "//abs/evil.txt", .content = "x"}}},
        HostileCase{"parent reference deeper", {{.name = "./sub/../../../evil", .content = "x"}}},
        HostileCase{"symlink to /etc", {{.name = "./etc", .type = AE_IFLNK, .symlink = "/etc"}}},
        HostileCase{"symlink climbing out", {{.name = "./up", .type = AE_IFLNK, .symlink = "../../evil"}}},
        HostileCase{"symlink out through another link",
                    {{.name = "./here", .type = AE_IFLNK, .symlink = "."},
                     {.name = "./out", .type = AE_IFLNK, .symlink = "here/../evil"}}},
        HostileCase{"symlink out through a link stored later",
                    {{.name = "./out", .type = AE_IFLNK, .symlink = "later/../../evil"},
                     {.name = "./later", .type = AE_IFLNK, .symlink = "."}}},
        HostileCase{"file written through a link",
                    {{.name = "./sub", .type = AE_IFDIR},
                     {.name = "./to-sub", .type = AE_IFLNK, .symlink = "sub"},
                     {.name = "./to-sub/evil", .content = "x"}}},
        HostileCase{"link replacing a directory",
                    {{.name = "./d/file", .content = "x"}, {.name = "./d", .type = AE_IFLNK, .symlink = "."}}},
        HostileCase{"hardlink out", {{.name = "./passwd", .hardlink = "../../../../etc/passwd"}}},
        HostileCase{"hardlink to an absolute name", {{.name = "./passwd", .hardlink = "/etc/passwd"}}},
        HostileCase{"hardlink to a member stored later",
                    {{.name = "./early", .hardlink = "./late"}, {.name = "./late", .content = "x"}}},
        HostileCase{"fifo", {{.name = "./pipe", .type = AE_IFIFO}}},
        HostileCase{"character device", {{.name = "./null", .type = AE_IFCHR}}},
        HostileCase{"block device", {{.name = "./disk", .type = AE_IFBLK}}},
        HostileCase{"root replaced by a file", {{.name = ".", .content = "x"}}}),
    [](const ::testing::TestParamInfo<HostileCase>& param_info) {
      std::string name;
      for (const char* c = param_info.param.what; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST_F(DirArchiveTest, BytesThatAreNotAGzipTarAreRefusedAndChangeNothing) {
  fill_graph();
  std::set<std::string> before = tree(base.path());
  std::string good = dump_dir(graph);
  for (const std::string& raw :
       {std::string(), std::string("not an archive at all"),
        make_archive({{.name = "./a.txt", .content = "plain tar"}}, false), good.substr(0, good.size() / 2)}) {
    EXPECT_THROW(load_dir(graph, raw), ArchiveError) << raw.size();
    EXPECT_EQ(tree(base.path()), before);
  }
}

}  // namespace
}  // namespace kesto::snapshots
