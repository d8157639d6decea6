// A table's vector map answers exactly as its rows in the database: searches over the mapped
// file are bit-identical to searches over the rows loaded from SQLite; a map of anything but the
// generation a search reads is ignored; a failed map write changes nothing a search sees; and
// the Database that loads or writes a table leaves the map of its last generation when it
// closes, for the next one to scan at once.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kesto/core/sqlite.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "stores/search_answers.hpp"
#include "support/forked.hpp"
#include "support/small_disk.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::TempDir;
using stores::vectordb::Database;
using stores::vectordb::kDatabaseFileName;
using stores::vectordb::kVectorMapsDirName;
using stores::vectordb::Row;
using stores::vectordb::ScoredRow;
using stores::vectordb::Table;

constexpr std::size_t kDim = 12;
constexpr const char* kTable = "117_prod_Bug_Memory";
// More rows than one block of the cache holds, so a map spans several.
constexpr int kChunks = 2600;

using testing::Answer;
using testing::chunk_id;

std::vector<float> random_vector(std::mt19937& gen, std::size_t dim = kDim) {
  return testing::random_vector(gen, dim);
}

// Rows of 26 documents; every eleventh row repeats the vector before it (ties in storage
// order), and some hold a zero vector, NaN or an infinite value.
std::vector<Row> corpus_rows(std::mt19937& gen, const std::string& version = "v1") {
  std::vector<Row> rows;
  for (int i = 0; i < kChunks; ++i) {
    const std::string doc = "bugs/BUG-" + std::to_string(4100 + i / 100) + ".md";
    std::vector<float> v = (i % 11 == 10) ? rows.back().vector : random_vector(gen);
    if (i % 97 == 5) v.assign(kDim, 0.0f);
    if (i % 131 == 7) v[3] = std::numeric_limits<float>::quiet_NaN();
    if (i % 173 == 9) v[0] = std::numeric_limits<float>::infinity();
    rows.push_back(Row{chunk_id(doc, i % 100), doc,
                       "Störung " + std::to_string(i) + " im Zählerdienst, Fehlerbild " + version, v,
                       "{\"chunk_index\": " + std::to_string(i % 100) + ", \"severity\": 2}"});
  }
  return rows;
}

using Answers = std::vector<std::vector<Answer>>;

std::vector<std::vector<float>> queries(std::size_t dim = kDim) {
  std::mt19937 gen(5150);
  std::vector<std::vector<float>> out;
  for (int i = 0; i < 5; ++i) out.push_back(random_vector(gen, dim));
  out.push_back(std::vector<float>(dim, 0.0f));
  return out;
}

// Vector and hybrid answers of `table` to every query: the top 25 and the whole table.
Answers ask(Table& table) {
  Answers out;
  const auto total = static_cast<std::size_t>(table.count_rows());
  for (const auto& q : queries(table.dimension())) {
    for (std::size_t k : {std::size_t{25}, total + 3}) {
      for (bool hybrid : {false, true}) {
        std::vector<ScoredRow> rows =
            hybrid ? table.hybrid_search(q, "Zählerdienst Störung 17", k) : table.search(q, k);
        out.push_back(testing::answers(rows));
      }
    }
  }
  return out;
}

void expect_same(const Answers& got, const Answers& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t q = 0; q < got.size(); ++q) {
    SCOPED_TRACE("query " + std::to_string(q));
    testing::expect_same(got[q], want[q]);
  }
}

stdfs::path maps_dir(const TempDir& dir) {
  return dir.path() / kVectorMapsDirName;
}

stdfs::path map_path(const TempDir& dir) {
  return maps_dir(dir) / "117_prod_bug_memory.map";
}

// Whether this process maps the current file at `path` (not one replaced since).
bool mapped_here(const stdfs::path& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const std::string wanted = " " + path.string();
  while (std::getline(maps, line)) {
    if (line.size() >= wanted.size() && line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0) {
      return true;
    }
  }
  return false;
}

// The answers of the rows as the database holds them: with a plain file where the maps folder
// belongs, no map is read or written.
Answers answers_from_database(const TempDir& dir) {
  stdfs::path maps = maps_dir(dir);
  stdfs::path aside = dir.path() / "maps-aside";
  std::error_code ec;
  stdfs::rename(maps, aside, ec);
  std::ofstream(maps) << "kein Ordner";
  Answers out;
  {
    Database db(dir.path());
    Table t = db.open_table(kTable);
    out = ask(t);
  }
  stdfs::remove(maps);
  stdfs::rename(aside, maps, ec);
  return out;
}

// Opens the table, searches it once and closes it: the map of its generation is there then.
void leave_map(const TempDir& dir) {
  Database db(dir.path());
  Table t = db.open_table(kTable);
  t.search(queries(t.dimension()).front(), 1);
}

std::int64_t catalog_generation(const TempDir& dir) {
  sqlite::Connection db(dir / kDatabaseFileName, sqlite::OpenOptions{.mode = sqlite::OpenMode::read_only});
  sqlite::Statement st(db, "SELECT gen FROM _kesto_tables WHERE name = ?");
  st.bind(1, std::string_view(kTable));
  if (!st.step()) return 0;
  return st.int64(0);
}

// The generation a map file says it holds (the map's header: magic, four words, dimension,
// rows, then the generation).
std::int64_t map_generation(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::int64_t generation = 0;
  in.seekg(40);
  in.read(reinterpret_cast<char*>(&generation), sizeof generation);
  return in ? generation : 0;
}

void raw_sql(const TempDir& dir, const std::string& sql) {
  sqlite::Connection db(dir / kDatabaseFileName, {});
  db.exec(sql);
}

// A table written with every kind of row: vectors that cannot be scaled, a row whose vector
// another program set to NULL, deleted and replaced rows.
void make_table(const TempDir& dir, std::mt19937& gen) {
  Database db(dir.path());
  Table t = db.create_table(kTable, kDim);
  t.create_fts_index();
  auto rows = corpus_rows(gen);
  t.merge_insert(rows);
  t.delete_doc_ids({"bugs/BUG-4103.md", "bugs/BUG-4117.md"});
  std::vector<Row> replaced(rows.begin() + 40, rows.begin() + 60);
  for (auto& r : replaced) r.vector = random_vector(gen);
  t.merge_insert(replaced);
  raw_sql(dir,
          "UPDATE \"117_prod_Bug_Memory\" SET vector = NULL WHERE rowid IN (12, 13, 2500);"
          "UPDATE _kesto_tables SET gen = gen + 1");
}

std::vector<std::string> files_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(VectorMap, SearchesOverTheMapAnswerBitForBitAsOverTheDatabase) {
  TempDir dir;
  std::mt19937 gen(4711);
  make_table(dir, gen);
  const Answers loaded = answers_from_database(dir);
  stdfs::remove_all(maps_dir(dir));
  // The map holds the same vectors as the database, so no one may read it who may not read
  // the database.
  stdfs::permissions(dir / kDatabaseFileName,
                     stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  leave_map(dir);
  ASSERT_TRUE(stdfs::exists(map_path(dir)));
  EXPECT_EQ(map_generation(map_path(dir)), catalog_generation(dir));
  EXPECT_EQ(stdfs::status(map_path(dir)).permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);

  Database db(dir.path());
  Table t = db.open_table(kTable);
  expect_same(ask(t), loaded);
  EXPECT_TRUE(mapped_here(map_path(dir)));

  // Writes on top of the mapped rows: a replaced row inside a block, a deleted document, new
  // rows after the last.
  std::vector<Row> more = corpus_rows(gen, "v2");
  for (auto& r : more) r.id += "-v2";
  std::vector<Row> changed(more.begin(), more.begin() + 30);
  changed.push_back(Row{chunk_id("bugs/BUG-4100.md", 3), "bugs/BUG-4100.md", std::string("ersetzt"), random_vector(gen),
                        std::nullopt});
  t.merge_insert(changed);
  t.delete_doc_ids({"bugs/BUG-4110.md"});
  const Answers after_writes = ask(t);
  expect_same(after_writes, answers_from_database(dir));
}

// A map that is not the very rows the search reads, whatever differs, is never scanned.
TEST(VectorMap, AMapOfAnythingButTheGenerationReadIsIgnored) {
  struct Case {
    std::string name;
    // Changes the store after its map was saved aside as `old_map`, and puts a map in place.
    std::function<void(const TempDir&, const stdfs::path& old_map, std::mt19937&)> change;
  };
  auto put_back = [](const stdfs::path& old_map, const TempDir& dir) {
    stdfs::copy_file(old_map, map_path(dir), stdfs::copy_options::overwrite_existing);
  };
  const std::vector<Case> cases = {
      {"another generation",
       [&](const TempDir& dir, const stdfs::path& old_map, std::mt19937& gen) {
         {
           Database db(dir.path());
           Table t = db.open_table(kTable);
           t.merge_insert({Row{"bugs/BUG-9001.md::chunk-0000", "bugs/BUG-9001.md", std::string("neu"),
                               queries().front(), std::nullopt}});
           (void)gen;
         }
         put_back(old_map, dir);
       }},
      {"a table dropped and made anew",
       [&](const TempDir& dir, const stdfs::path& old_map, std::mt19937& gen) {
         {
           Database db(dir.path());
           db.drop_table(kTable);
           EXPECT_FALSE(stdfs::exists(map_path(dir)));
           Table t = db.create_table(kTable, kDim);
           t.create_fts_index();
           t.merge_insert(corpus_rows(gen, "v3"));
         }
         put_back(old_map, dir);
       }},
      {"another width",
       [&](const TempDir& dir, const stdfs::path& old_map, std::mt19937& gen) {
         {
           Database db(dir.path());
           db.drop_table(kTable);
           Table t = db.create_table(kTable, kDim / 2);
           t.create_fts_index();
           auto rows = corpus_rows(gen, "v4");
           for (auto& r : rows) r.vector.resize(kDim / 2);
           t.merge_insert(rows);
         }
         put_back(old_map, dir);
       }},
      {"a row added by a writer that left the generation",
       [&](const TempDir& dir, const stdfs::path& old_map, std::mt19937&) {
         put_back(old_map, dir);
         std::vector<float> q = queries().front();
         std::string blob(reinterpret_cast<const char*>(q.data()), q.size() * sizeof(float));
         sqlite::Connection db(dir / kDatabaseFileName, {});
         sqlite::Statement st(db, "INSERT INTO \"117_prod_Bug_Memory\"(id, doc_id, text, vector) VALUES (?, ?, ?, ?)");
         st.bind(1, std::string_view("bugs/BUG-9002.md::chunk-0000"))
             .bind(2, std::string_view("bugs/BUG-9002.md"))
             .bind(3, std::string_view("von außen"));
         st.bind_blob_borrowed(4, blob);
         st.run();
       }},
      {"a truncated map",
       [&](const TempDir& dir, const stdfs::path& old_map, std::mt19937&) {
         put_back(old_map, dir);
         stdfs::resize_file(map_path(dir), stdfs::file_size(map_path(dir)) / 2);
       }},
      {"a map cut inside its header",
       [&](const TempDir& dir, const stdfs::path& old_map, std::mt19937&) {
         put_back(old_map, dir);
         stdfs::resize_file(map_path(dir), 50);
       }},
      {"garbage of the same size",
       [&](const TempDir& dir, const stdfs::path& old_map, std::mt19937& gen) {
         std::string noise(stdfs::file_size(old_map), '\0');
         for (auto& ch : noise) ch = static_cast<char>(gen());
         std::ofstream(map_path(dir), std::ios::binary | std::ios::trunc) << noise;
       }},
      {"another format",
       [&](const TempDir& dir, const stdfs::path& old_map, std::mt19937&) {
         put_back(old_map, dir);
         std::fstream f(map_path(dir), std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(8);
         const char version = 9;
         f.write(&version, 1);
       }},
      {"a header that lies about one field",
       [&](const TempDir& dir, const stdfs::path& old_map, std::mt19937&) {
         put_back(old_map, dir);
         std::fstream f(map_path(dir), std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(24);
         const char dimension = kDim + 1;
         f.write(&dimension, 1);
       }},
      {"a link in the map's place",
       [&](const TempDir& dir, const stdfs::path& old_map, std::mt19937&) {
         stdfs::remove(map_path(dir));
         stdfs::create_symlink(old_map, map_path(dir));
         raw_sql(dir, "UPDATE _kesto_tables SET gen = " + std::to_string(map_generation(old_map)));
         raw_sql(dir, "DELETE FROM \"117_prod_Bug_Memory\" WHERE rowid BETWEEN 100 AND 200");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::mt19937 gen(90210);
    make_table(dir, gen);
    leave_map(dir);
    ASSERT_TRUE(stdfs::exists(map_path(dir)));
    const stdfs::path old_map = dir / "saved.map";
    stdfs::copy_file(map_path(dir), old_map);
    c.change(dir, old_map, gen);
    const Answers want = answers_from_database(dir);
    {
      Database db(dir.path());
      Table t = db.open_table(kTable);
      expect_same(ask(t), want);
    }
    // The Database that read the rows from the database left their map in the bad one's place.
    EXPECT_FALSE(stdfs::is_symlink(map_path(dir)));
    EXPECT_EQ(map_generation(map_path(dir)), catalog_generation(dir));
    Database db(dir.path());
    Table t = db.open_table(kTable);
    expect_same(ask(t), want);
    EXPECT_TRUE(mapped_here(map_path(dir)));
  }
}

TEST(VectorMap, AWriteOfAnotherConnectionOrProcessAfterTheMapIsSeen) {
  TempDir dir;
  std::mt19937 gen(31337);
  make_table(dir, gen);
  leave_map(dir);
  const std::vector<float> target = random_vector(gen);
  testing::HeldChild writer([&] {
    Database child(dir.path());
    Table t = child.open_table(kTable);
    t.merge_insert({Row{"bugs/BUG-7000.md::chunk-0000", "bugs/BUG-7000.md", std::string("vom Kindprozess"), target,
                        std::nullopt}});
  });
  Database db(dir.path());
  Table t = db.open_table(kTable);
  ASSERT_NE(t.search(target, 1).at(0).row.id, "bugs/BUG-7000.md::chunk-0000");
  ASSERT_TRUE(mapped_here(map_path(dir)));
  ASSERT_EQ(writer.release_and_wait(), 0);
  EXPECT_EQ(t.search(target, 1).at(0).row.id, "bugs/BUG-7000.md::chunk-0000");
  {
    Database other(dir.path());
    Table o = other.open_table(kTable);
    o.delete_doc_ids({"bugs/BUG-7000.md"});
  }
  EXPECT_NE(t.search(target, 1).at(0).row.id, "bugs/BUG-7000.md::chunk-0000");
  expect_same(ask(t), answers_from_database(dir));
}

TEST(VectorMap, AFailedMapWriteChangesNothingASearchSees) {
  TempDir dir;
  std::mt19937 gen(1066);
  make_table(dir, gen);
  stdfs::remove_all(maps_dir(dir));
  const Answers want = answers_from_database(dir);
  // The file may not grow past 64 KiB, far less than the map: its write fails part way.
  const int status = testing::run_in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64 * 1024, 64 * 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    {
      Database db(dir.path());
      Table t = db.open_table(kTable);
      for (int round = 0; round < 2; ++round) {
        Answers got = ask(t);
        if (got.size() != want.size()) _exit(4);
        for (std::size_t q = 0; q < got.size(); ++q) {
          if (got[q] != want[q]) _exit(5);
        }
      }
    }
    _exit(0);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(files_in(maps_dir(dir)), std::vector<std::string>{});

  // A map folder that cannot be made (a file holds its name) leaves the searches as they were.
  stdfs::remove(maps_dir(dir));
  std::ofstream(maps_dir(dir)) << "";
  {
    Database db(dir.path());
    Table t = db.open_table(kTable);
    expect_same(ask(t), want);
  }
  EXPECT_TRUE(stdfs::is_regular_file(maps_dir(dir)));
  stdfs::remove(maps_dir(dir));

  // A link in the folder's place is not followed, whatever it leads to: the map there, of the
  // very generation the search reads, is not mapped, and no map is written there.
  TempDir elsewhere;
  leave_map(dir);
  const stdfs::path linked_map = elsewhere / "117_prod_bug_memory.map";
  stdfs::copy_file(map_path(dir), linked_map);
  const auto linked_size = stdfs::file_size(linked_map);
  stdfs::remove_all(maps_dir(dir));
  stdfs::create_directory_symlink(elsewhere.path(), maps_dir(dir));
  {
    Database db(dir.path());
    Table t = db.open_table(kTable);
    expect_same(ask(t), want);
    EXPECT_FALSE(mapped_here(linked_map));
    t.delete_doc_ids({"bugs/BUG-4124.md"});
  }
  EXPECT_EQ(files_in(elsewhere.path()), std::vector<std::string>{"117_prod_bug_memory.map"});
  EXPECT_EQ(stdfs::file_size(linked_map), linked_size);
  EXPECT_NE(map_generation(linked_map), catalog_generation(dir));
  stdfs::remove(maps_dir(dir));
}

TEST(VectorMap, AFullDiskLeavesTheOldMapAndNoTemporary) {
  TempDir outer;
  testing::SmallDisk disk(outer / "store", "4m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  // The helpers take a TempDir; the store on the small disk is reached through a link.
  TempDir dir;
  stdfs::remove(dir.path());
  stdfs::create_directory_symlink(outer / "store", dir.path());
  std::mt19937 gen(1914);
  make_table(dir, gen);
  leave_map(dir);
  const std::int64_t mapped_generation = map_generation(map_path(dir));
  ASSERT_EQ(mapped_generation, catalog_generation(dir));
  // Room for a small write to the database, none for a map.
  ASSERT_TRUE(disk.fill(96 * 1024));
  {
    // The writer's close finds no room for the map of its write.
    Database db(dir.path());
    Table t = db.open_table(kTable);
    t.merge_insert({Row{"bugs/BUG-9100.md::chunk-0000", "bugs/BUG-9100.md", std::string("kurz vor voll"),
                        queries().front(), std::nullopt}});
  }
  EXPECT_EQ(files_in(maps_dir(dir)), std::vector<std::string>{"117_prod_bug_memory.map"});
  EXPECT_EQ(map_generation(map_path(dir)), mapped_generation);
  const Answers want = answers_from_database(dir);
  {
    Database db(dir.path());
    Table t = db.open_table(kTable);
    expect_same(ask(t), want);
    EXPECT_EQ(t.search(queries().front(), 1).at(0).row.id, "bugs/BUG-9100.md::chunk-0000");
  }
  EXPECT_EQ(files_in(maps_dir(dir)), std::vector<std::string>{"117_prod_bug_memory.map"});
  EXPECT_EQ(map_generation(map_path(dir)), mapped_generation);
}

TEST(VectorMap, TheTemporaryOfADeadWriterGoesWithTheNextMapAndALiveOnesStays) {
  TempDir dir;
  std::mt19937 gen(1683);
  make_table(dir, gen);
  stdfs::remove_all(maps_dir(dir));
  stdfs::create_directories(maps_dir(dir));
  const stdfs::path dead = maps_dir(dir) / "117_prod_bug_memory.map.tmp-48213-77102";
  const stdfs::path live = maps_dir(dir) / "045_dev_specs.map.tmp-48214-50311";
  std::ofstream(dead) << "halb geschrieben";
  std::ofstream(live) << "wird geschrieben";
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  leave_map(dir);
  EXPECT_EQ(files_in(maps_dir(dir)),
            (std::vector<std::string>{"045_dev_specs.map.tmp-48214-50311", "117_prod_bug_memory.map"}));
  ::close(held);
}

TEST(VectorMap, TheWritersCloseLeavesTheMapOfItsLastWrite) {
  TempDir dir;
  std::mt19937 gen(2024);
  auto rows = corpus_rows(gen);
  std::int64_t written_generation = 0;
  {
    Database db(dir.path());
    Table t = db.create_table(kTable, kDim);
    t.create_fts_index();
    t.merge_insert(rows);
    t.search(queries().front(), 3);
    std::vector<Row> replaced(rows.begin(), rows.begin() + 10);
    for (auto& r : replaced) r.vector = random_vector(gen);
    t.merge_insert(replaced);
    t.merge_insert({Row{"bugs/BUG-8000.md::chunk-0000", "bugs/BUG-8000.md", std::string("zuletzt"), random_vector(gen),
                        std::nullopt}});
    written_generation = catalog_generation(dir);
  }
  ASSERT_TRUE(stdfs::exists(map_path(dir)));
  EXPECT_EQ(map_generation(map_path(dir)), written_generation);
  Answers mapped;
  {
    Database db(dir.path());
    Table t = db.open_table(kTable);
    mapped = ask(t);
    EXPECT_TRUE(mapped_here(map_path(dir)));
  }
  expect_same(mapped, answers_from_database(dir));
}

// A writer that never searched: the first one reads the table once when it closes; the next
// starts from that map and carries it along through its writes.
TEST(VectorMap, EveryWritersCloseLeavesTheMapOfTheTablesGeneration) {
  TempDir dir;
  std::mt19937 gen(1291);
  make_table(dir, gen);
  ASSERT_TRUE(stdfs::exists(map_path(dir)));
  EXPECT_EQ(map_generation(map_path(dir)), catalog_generation(dir));
  expect_same(
      [&] {
        Database db(dir.path());
        Table t = db.open_table(kTable);
        return ask(t);
      }(),
      answers_from_database(dir));
  {
    Database db(dir.path());
    Table t = db.open_table(kTable);
    t.delete_doc_ids({"bugs/BUG-4101.md"});
    std::vector<Row> replaced = t.rows_of_doc("bugs/BUG-4120.md");
    for (auto& r : replaced) r.vector = random_vector(gen);
    t.merge_insert(replaced);
    t.merge_insert({Row{"bugs/BUG-9200.md::chunk-0000", "bugs/BUG-9200.md", std::string("angehängt"), queries()[1],
                        std::nullopt}});
  }
  EXPECT_EQ(map_generation(map_path(dir)), catalog_generation(dir));
  Database db(dir.path());
  Table t = db.open_table(kTable);
  expect_same(ask(t), answers_from_database(dir));
  EXPECT_TRUE(mapped_here(map_path(dir)));
  EXPECT_EQ(t.search(queries()[1], 1).at(0).row.id, "bugs/BUG-9200.md::chunk-0000");
}

TEST(VectorMap, AnEmptyTableIsNeverMapped) {
  TempDir dir;
  std::mt19937 gen(77);
  {
    Database db(dir.path());
    Table t = db.create_table(kTable, kDim);
    EXPECT_TRUE(t.search(queries().front(), 5).empty());
  }
  EXPECT_FALSE(stdfs::exists(map_path(dir)));
  {
    Database db(dir.path());
    Table t = db.open_table(kTable);
    t.merge_insert(corpus_rows(gen));
  }
  leave_map(dir);
  ASSERT_TRUE(stdfs::exists(map_path(dir)));
  {
    Database db(dir.path());
    Table t = db.open_table(kTable);
    t.delete_all();
  }
  Database db(dir.path());
  Table t = db.open_table(kTable);
  EXPECT_TRUE(t.search(queries().front(), 5).empty());
  EXPECT_FALSE(mapped_here(map_path(dir)));
}

}  // namespace
}  // namespace kesto
