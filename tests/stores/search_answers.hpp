#pragma once

// What a vector or hybrid search answered, as the tests of the engine's cached and mapped
// vectors compare it: each row's id and score, bit for bit.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kesto/stores/vector_engine.hpp"

namespace kesto::testing {

struct Answer {
  std::string id;
  double score;
  // Rows without a usable vector score NaN on both sides; any other score must be the same.
  bool operator==(const Answer& other) const {
    return id == other.id && (score == other.score || (std::isnan(score) && std::isnan(other.score)));
  }
};

inline void PrintTo(const Answer& a, std::ostream* os) {
  *os << a.id << " " << a.score;
}

inline std::vector<Answer> answers(const std::vector<stores::vectordb::ScoredRow>& rows) {
  std::vector<Answer> out;
  for (const auto& r : rows) out.push_back({r.row.id, r.score.value_or(-1.0)});
  return out;
}

// Names the first place where two answers differ.
inline void expect_same(const std::vector<Answer>& got, const std::vector<Answer>& want) {
  EXPECT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (!(got[i] == want[i])) {
      ADD_FAILURE() << "answers differ at " << i << ": " << ::testing::PrintToString(got[i]) << " against "
                    << ::testing::PrintToString(want[i]);
      return;
    }
  }
}

inline std::vector<float> random_vector(std::mt19937& gen, std::size_t dim) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (auto& f : v) f = normal(gen);
  return v;
}

// "<doc>::chunk-NNNN", as the chunker names a document's chunks.
inline std::string chunk_id(const std::string& doc, int index) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%04d", index);
  return doc + "::chunk-" + suffix;
}

}  // namespace kesto::testing
