#pragma once

// What the zone payload and zone snapshot tests share: a store directory with a registered
// project, rows written into its collections, and a blob container kept in memory whose
// downloads and uploads can be made to fail blob by blob.

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kesto/core/config.hpp"
#include "kesto/core/protocols.hpp"
#include "kesto/snapshots/blob_store.hpp"
#include "kesto/snapshots/zone_payload.hpp"
#include "kesto/stores/lance_store.hpp"
#include "kesto/system/registry.hpp"
#include "support/test_support.hpp"

namespace kesto::snapshots::testing {

// The blobs of one container, shared by every FakeContainer opened on it, as a real service
// keeps them between operations.
struct FakeBlobs {
  std::map<std::string, std::string> blobs;
  // Names whose download fails as an unreachable service would (not as a missing blob).
  std::set<std::string> failing_gets;
  // Names whose upload fails.
  std::set<std::string> failing_puts;
  // Every completed upload, in order.
  std::vector<std::string> puts;
  // Every download asked for, in order.
  std::vector<std::string> gets;
  // Every completed copy within the container, as "<from> -> <to>", in order.
  std::vector<std::string> copies;
};

class FakeContainer : public BlobContainer {
 public:
  explicit FakeContainer(std::shared_ptr<FakeBlobs> state) : state_(std::move(state)) {}
  std::optional<std::string> get(const std::string& name) override {
    state_->gets.push_back(name);
    if (state_->failing_gets.count(name)) throw BlobError("get " + name + " failed: HTTP 503 ServerBusy");
    auto found = state_->blobs.find(name);
    if (found == state_->blobs.end()) return std::nullopt;
    return found->second;
  }
  void put(const std::string& name, std::string_view data) override {
    if (state_->failing_puts.count(name)) throw BlobError("put " + name + " failed: HTTP 500 InternalError");
    state_->blobs[name] = std::string(data);
    state_->puts.push_back(name);
  }
  bool copy(const std::string& from, const std::string& to) override {
    // The service reads the source to copy it, so a source that cannot be read fails the copy.
    if (state_->failing_gets.count(from)) throw BlobError("get " + from + " failed: HTTP 503 ServerBusy");
    if (state_->failing_puts.count(to)) throw BlobError("copy to " + to + " failed: HTTP 500 InternalError");
    auto found = state_->blobs.find(from);
    if (found == state_->blobs.end()) return false;
    state_->blobs[to] = found->second;
    state_->copies.push_back(from + " -> " + to);
    return true;
  }
  void remove(const std::string& name) override {
    if (state_->failing_puts.count(name)) throw BlobError("delete " + name + " failed: HTTP 500 InternalError");
    state_->blobs.erase(name);
  }

 private:
  std::shared_ptr<FakeBlobs> state_;
};

// How many gzip members follow one another in `raw`; -1 when it is not a run of whole members.
inline int gzip_members(const std::string& raw) {
  int count = 0;
  std::size_t offset = 0;
  std::vector<char> sink(1 << 16);
  while (offset < raw.size()) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return -1;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data() + offset));
    z.avail_in = static_cast<uInt>(raw.size() - offset);
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(sink.data());
      z.avail_out = static_cast<uInt>(sink.size());
      rc = inflate(&z, Z_NO_FLUSH);
    }
    offset += z.total_in;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return -1;
    ++count;
  }
  return count;
}

// The whole content of a gzip stream.
inline std::string gunzip(const std::string& raw) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  std::string out;
  char buffer[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

inline std::string gzip(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One row of a collection as the tests write and compare it.
struct TestRow {
  std::string id;
  Vector vector;
  std::string text;
  Metadata meta;  // with "doc_id"
};

// A store directory under a fresh home with the project "atlas" registered (id 001, env dev).
class ZoneStoreTest : public kesto::testing::IsolatedHomeTest {
 protected:
  kesto::testing::TempDir data;
  std::filesystem::path store = data / "store";
  Settings settings;

  void SetUp() override {
    register_project("atlas");
    settings = settings_for("atlas");
  }

  Settings settings_for(const std::string& project, const std::string& environment = "dev") const {
    SettingsSources sources;
    sources.values = {
        {"persist_dir", Value(store.string())}, {"project", Value(project)}, {"environment", Value(environment)}};
    sources.env_files = std::vector<std::filesystem::path>{};
    return Settings::build(sources);
  }

  void register_project(const std::string& slug) {
    system::ProjectRegistry registry = system::open_registry(store);
    registry.ensure(slug);
    registry.add_environment(slug, "dev");
    registry.save();
  }

  // Writes the rows into the axis' collection of `s` (creating its table with their width).
  void write_rows(const std::string& axis, const std::vector<TestRow>& rows, const Settings* s = nullptr) {
    const Settings& use = s ? *s : settings;
    ZoneBundle bundle;
    for (const TestRow& row : rows) {
      bundle.ids.push_back(row.id);
      bundle.embeddings.push_back(row.vector);
      bundle.documents.push_back(row.text);
      bundle.metadatas.push_back(row.meta);
    }
    zone_vector_store(use, axis)->import_zone(bundle);
  }

  std::vector<TestRow> rows_of(const std::string& axis, const Settings* s = nullptr) {
    ZoneBundle bundle = zone_vector_store(s ? *s : settings, axis)->export_zone();
    std::vector<TestRow> rows;
    for (std::size_t i = 0; i < bundle.ids.size(); ++i) {
      rows.push_back({bundle.ids[i], bundle.embeddings[i], bundle.documents[i], bundle.metadatas[i]});
    }
    return rows;
  }

  bool has_table(const std::string& collection) {
    stores::vectordb::Database db(store, stores::vectordb::OpenMode::existing);
    return db.has_table(stores::LanceStore::table_name_for(collection));
  }
};

inline bool operator==(const TestRow& a, const TestRow& b) {
  return a.id == b.id && a.vector == b.vector && a.text == b.text && a.meta == b.meta;
}

inline std::ostream& operator<<(std::ostream& os, const TestRow& row) {
  return os << row.id << " " << row.text << " " << row.meta.dump();
}

// Rows that look like a real specs collection.
inline std::vector<TestRow> specs_rows() {
  return {
      {"US-1042::chunk-0",
       {0.5f, -0.25f, 1.0f},
       "As a field engineer I want offline sync so that inspections survive the tunnel.",
       Metadata{{"title", "Offline sync"}, {"lifecycle", "implemented"}, {"doc_id", "US-1042"}}},
      {"ADR-007::chunk-0",
       {0.1f, 1e-07f, -0.0f},
       "Décision : la file d'attente « outbox » garde l'ordre — 順序 préservé 🚀",
       Metadata{
           {"title", "Outbox ordering"}, {"related", Value::array({"US-1042", "BUG-2291"})}, {"doc_id", "ADR-007"}}},
  };
}

}  // namespace kesto::snapshots::testing
