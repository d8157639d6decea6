#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kesto/core/process.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "kesto/preingest/source_index.hpp"
#include "kesto/stores/lance_store.hpp"
#include "support/program_env.hpp"
#include "support/test_support.hpp"
#include "support/unconverted_ingest.hpp"

namespace kesto::testing {

// A user story of a CSV export and the decision it names, as a team writes them (front matter,
// a non-ASCII title, ids of several kinds naming each other).
inline constexpr const char* kExportStory =
    "---\nid: US-1042\ntitle: Nächtlicher CSV-Export\nlifecycle: implemented\n---\n## User Story\n"
    "As an operator I want the nightly CSV export so that finance can reconcile. See ADR-007.\n";
inline constexpr const char* kExportDecision =
    "---\nid: ADR-007\ntitle: UTF-8 everywhere\nlifecycle: accepted\n---\n## Context\nExports "
    "written as Latin-1 broke umlauts (BUG-2291).\n## Decision\nEvery export is UTF-8.\n";

// A story file as a team writes it: front matter with the id (none when empty), a non-ASCII
// acceptance criterion and a bug id the story names.
inline std::string story_md(const std::string& id, const std::string& title, const std::string& body) {
  std::string front = id.empty() ? "" : "id: " + id + "\n";
  return "---\n" + front + "title: " + title +
         "\nepic: EPIC-12\nstatus: accepted\ncreated: 2024-02-01\npoints: 5\n---\n## User Story\n" + body +
         "\n\n## Acceptance Criteria\n- the export keeps every character (ä, ø, ß)\n- BUG-2291 stays fixed\n";
}

// A throw-away installation for runs of the real kesto-ingest: a Kesto home with its store, a
// working directory and a user home under one temporary folder, and the environment of
// program_environment in `env` (a test may change it before it runs the program).
class IngestHomeTest : public ::testing::Test {
 protected:
  TempDir root;
  std::filesystem::path home = root / "home";
  std::filesystem::path cwd = root / "work";
  std::filesystem::path store = home / "data";
  process::Environment env;

  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(cwd);
    std::filesystem::create_directories(root / "user");
    env = program_environment(root / "user", home);
  }

  // Doc id -> the text of its chunks, in storage order, of a collection of the store.
  std::map<std::string, std::string> stored(const std::string& collection) {
    std::map<std::string, std::string> out;
    auto s = stores::LanceStore::open_existing(store, collection);
    for (const auto& hit : s->list()) out[hit.doc_id()] += hit.text();
    return out;
  }

  // The document ids of a collection of the store.
  std::set<std::string> ids(const std::string& collection) {
    std::set<std::string> out;
    for (const auto& [id, text] : stored(collection)) out.insert(id);
    return out;
  }

  // The manifest in the store of the code folder `folder` (an absolute path).
  std::filesystem::path code_manifest(const std::filesystem::path& folder,
                                      const std::string& collection = "001_dev_code") const {
    return store / ingestion::code_scope_manifest_name(collection, preingest::source_index::source_key(folder));
  }

  // Runs kesto-ingest with `args` in `cwd`, with `env` and then `extra`. It is the copy with no
  // kesto-convert beside it, so the folders it is given are read as they are, unconverted.
  process::RunResult ingest(std::vector<std::string> args, const process::Environment& extra = {}) {
    return run_program(ingest_without_converter(KESTO_BIN_DIR), std::move(args), extra);
  }

  // Runs `program` with `args` in `cwd`, with `env` and then `extra`, fed `input`.
  process::RunResult run_program(const std::filesystem::path& program, std::vector<std::string> args,
                                 const process::Environment& extra = {},
                                 std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), program.string());
    process::RunOptions options;
    options.env = env;
    for (const auto& [name, value] : extra) (*options.env)[name] = value;
    options.cwd = cwd;
    options.input = std::move(input);
    options.timeout = std::chrono::milliseconds(120000);
    return process::run(args, options);
  }
};

}  // namespace kesto::testing
