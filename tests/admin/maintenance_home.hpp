#pragma once

// A project ingested the way a new user does it, with --path only (no *_SOURCE_DIR setting
// names its folders), from a small corpus of every axis, and what the maintenance tests ask of
// its store afterwards.

#include <filesystem>
#include <set>
#include <string>

#include "admin/admin_home.hpp"
#include "kesto/graph/sqlite_store.hpp"
#include "kesto/stores/lance_store.hpp"

namespace kesto::testing {

class MaintenanceHomeTest : public AdminHomeTest {
 protected:
  std::filesystem::path corpus = root / "tidewater";
  std::filesystem::path graph_dir = store / "graph" / "001";

  void SetUp() override {
    AdminHomeTest::SetUp();
    env["KESTO_PROJECT"] = "tidewater";
    write_file(corpus / "specs/stories/US-1042.md", kExportStory);
    write_file(corpus / "specs/adrs/ADR-007.md", kExportDecision);
    std::filesystem::create_directories(corpus / "bugs");
    std::filesystem::copy(KESTO_TEST_FIXTURES "/ingestion/bugs", corpus / "bugs",
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(corpus / "devops");
    std::filesystem::copy(KESTO_TEST_FIXTURES "/ingestion/devops", corpus / "devops",
                          std::filesystem::copy_options::recursive);
    write_file(corpus / "code/src/export.py",
               "# Implements US-1042: the nightly export, UTF-8 as ADR-007 decided.\n"
               "def export_csv(rows):\n    return '\\n'.join(rows).encode('utf-8')\n");
    write_file(corpus / "code/src/reconcile.ts",
               "import { exportCsv } from './export';\n// Übertrag für die Buchhaltung (US-1042)\n"
               "export function reconcile(rows: string[]): number { return rows.length; }\n");
  }

  // kesto-ingest of every axis from its corpus folder, each run expected to succeed.
  void ingest_corpus() {
    for (const char* axis : {"specs", "bugs", "devops", "code"}) {
      auto r = ingest({axis, "--path", (corpus / axis).string()});
      ASSERT_EQ(r.exit_code, 0) << axis << ": " << r.err;
    }
  }

  bool has_node(const std::string& id) {
    graph::SqliteGraphStore g(graph_dir, true);
    auto [nodes, edges] = g.subgraph(id, 0);
    return !nodes.empty();
  }

  std::int64_t total_nodes() {
    graph::SqliteGraphStore g(graph_dir, true);
    return g.stats()["total_nodes"].get<std::int64_t>();
  }

  // The document ids that the folder manifests of a prose collection list.
  std::set<std::string> listed_documents(const std::string& collection) {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator(store)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("md_manifest_" + collection + ".", 0) != 0 || !name.ends_with(".json")) continue;
      const Value data = json::parse(read_file(entry.path()));
      for (const auto& item : data["files"].items()) ids.insert(item.value()["doc_id"].get<std::string>());
    }
    return ids;
  }

  // The listed documents of which the collection holds no chunk.
  std::set<std::string> missing_documents(const std::string& collection) {
    std::set<std::string> missing;
    auto table = stores::LanceStore::open_existing(store, collection);
    for (const auto& id : listed_documents(collection)) {
      if (table->document_chunks(id).empty()) missing.insert(id);
    }
    return missing;
  }
};

}  // namespace kesto::testing
