#pragma once

// A specs axis held in memory for the audit engines: every query answers the stored hits, best
// first, cut to k, and the questions asked are kept.

#include <string>
#include <vector>

#include "kesto/core/protocols.hpp"

namespace kesto::testing {

class FakeSpecs : public RagPipeline {
 public:
  std::vector<Hit> hits;
  mutable std::vector<std::pair<std::string, int>> questions;

  void ingest(const DocumentSource&) override {}
  QueryResult query(const std::string& question, const SearchOptions& options = {}) override {
    questions.emplace_back(question, options.k);
    std::vector<Hit> out;
    for (const auto& hit : hits) {
      if (static_cast<int>(out.size()) >= options.k) break;
      out.push_back(hit);
    }
    return QueryResult(question, out);
  }

  // One chunk of the spec `id` with its metadata.
  void add(const std::string& id, Metadata metadata, int chunk = 0) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "%04d", chunk);
    hits.emplace_back(id + "::chunk-" + suffix, id, "text of " + id, 1.0, std::move(metadata));
  }
};

}  // namespace kesto::testing
