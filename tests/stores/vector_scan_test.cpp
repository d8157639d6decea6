// The exhaustive scan of a table large enough to be split over threads: whatever the split,
// and whether the vectors came from the writes or from a fresh load of the file, a search
// returns the same rows, scores and order as the ranking rule gives (nearest first, ties in
// storage order, rows without a usable vector last).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kesto/stores/vector_engine.hpp"
#include "support/test_support.hpp"

namespace kesto::stores::vectordb {
namespace {

using kesto::testing::TempDir;

constexpr std::size_t kDim = 8;
// Enough blocks of rows for a scan to be split into several parts.
constexpr std::size_t kRows = 70'000;

// A few directions shared by many rows, so that most distances tie. Pattern 5 is pattern 0
// doubled (the same direction, an exact tie), pattern 6 the zero vector (orthogonal to every
// query) and pattern 7 a vector with a value that is not finite (unusable).
std::vector<std::vector<float>> patterns() {
  std::vector<std::vector<float>> out = {
      {0.82f, -0.11f, 0.37f, 0.05f, -0.29f, 0.64f, 0.18f, -0.43f},
      {-0.25f, 0.91f, 0.02f, -0.66f, 0.33f, 0.14f, -0.58f, 0.07f},
      {0.44f, 0.44f, -0.44f, 0.44f, 0.12f, -0.12f, 0.12f, -0.12f},
      {0.01f, -0.73f, 0.55f, 0.29f, 0.86f, -0.04f, 0.21f, 0.63f},
      {-0.9f, -0.2f, -0.35f, 0.15f, 0.48f, 0.27f, -0.71f, 0.39f},
  };
  std::vector<float> doubled = out[0];
  for (auto& f : doubled) f *= 2.0f;
  out.push_back(doubled);
  out.emplace_back(kDim, 0.0f);
  std::vector<float> unusable(kDim, 0.5f);
  unusable[3] = std::numeric_limits<float>::infinity();
  out.push_back(unusable);
  return out;
}

std::string chunk_id(std::size_t i) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "chk-%06zu", i);
  return buffer;
}

// The pattern of every row in storage order: most rows take patterns 1-4; pattern 0 and its
// double are rare and scattered over the whole table, up to its last row, so the nearest rows
// of a query lie in every part of a split scan.
std::vector<std::size_t> layout() {
  std::mt19937 gen(2024);
  std::uniform_int_distribution<std::size_t> common(1, 4);
  std::vector<std::size_t> out(kRows);
  for (auto& p : out) p = common(gen);
  for (std::size_t i = 997; i < kRows; i += 4'409) out[i] = 0;
  for (std::size_t i = 2'111; i < kRows; i += 6'007) out[i] = 5;
  out[kRows - 1] = 0;
  for (std::size_t i = 13; i < kRows; i += 1'777) out[i] = 6;
  for (std::size_t i = 29; i < kRows; i += 2'503) out[i] = 7;
  return out;
}

struct Ranking {
  std::vector<std::string> ids;
  std::vector<double> scores;
};

Ranking ranking_of(const std::vector<ScoredRow>& rows) {
  Ranking out;
  for (const auto& r : rows) {
    out.ids.push_back(r.row.id);
    out.scores.push_back(r.score.value_or(-1.0));
  }
  return out;
}

class SplitScan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto all = patterns();
    // One row per pattern: the distances every row of that pattern must get.
    Table reference = writer_.create_table("ref_patterns", kDim);
    std::vector<Row> one_each;
    for (std::size_t p = 0; p < all.size(); ++p) {
      one_each.push_back(Row{"pattern-" + std::to_string(p), "doc-ref", "pattern", all[p], std::string("{}")});
    }
    reference.merge_insert(one_each);

    Table table = writer_.create_table("101_chunks", kDim);
    std::vector<Row> batch;
    for (std::size_t i = 0; i < kRows; ++i) {
      batch.push_back(Row{chunk_id(i), "doc-" + std::to_string(i / 40), "Kapitel über Ähnlichkeit " + std::to_string(i),
                          all[layout_[i]], std::string(R"({"source_type":"specs"})")});
      if (batch.size() == 5'000) {
        table.merge_insert(batch);
        batch.clear();
      }
    }
    if (!batch.empty()) table.merge_insert(batch);
  }

  // Every row ranked by the rule, from the distances of the reference rows.
  Ranking expected(const std::vector<float>& query) {
    auto patterns_ranked = writer_.open_table("ref_patterns").search(query, 100);
    std::map<std::size_t, double> distance;  // by pattern; a row left out would be a fault
    for (const auto& r : patterns_ranked) {
      distance[std::stoul(r.row.id.substr(std::string("pattern-").size()))] = r.score.value();
    }
    EXPECT_EQ(distance.size(), patterns().size());
    // Unusable rows keep storage order after every other row, whatever their reported score.
    auto key = [&](std::size_t pattern) {
      double d = distance.at(pattern);
      return pattern == 7 || std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
    };
    std::vector<std::size_t> order(kRows);
    for (std::size_t i = 0; i < kRows; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return key(layout_[a]) < key(layout_[b]); });
    Ranking out;
    for (std::size_t i : order) {
      out.ids.push_back(chunk_id(i));
      out.scores.push_back(distance.at(layout_[i]));
    }
    return out;
  }

  static Ranking first(const Ranking& r, std::size_t n) {
    Ranking out;
    n = std::min(n, r.ids.size());
    out.ids.assign(r.ids.begin(), r.ids.begin() + static_cast<std::ptrdiff_t>(n));
    out.scores.assign(r.scores.begin(), r.scores.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }

  static void expect_same(const Ranking& actual, const Ranking& wanted, const std::string& what) {
    ASSERT_EQ(actual.ids.size(), wanted.ids.size()) << what;
    for (std::size_t i = 0; i < wanted.ids.size(); ++i) {
      ASSERT_EQ(actual.ids[i], wanted.ids[i]) << what << ", rank " << i;
      if (!std::isnan(wanted.scores[i])) {
        ASSERT_EQ(actual.scores[i], wanted.scores[i]) << what << ", rank " << i;
      }
    }
  }

  std::vector<std::vector<float>> queries() {
    return {
        {0.8f, -0.1f, 0.35f, 0.1f, -0.3f, 0.6f, 0.2f, -0.4f},  // nearest to the rare pattern
        {-0.2f, 0.3f, -0.1f, 0.05f, 0.7f, -0.45f, 0.15f, 0.9f},
        std::vector<float>(kDim, 0.0f),  // a zero query is orthogonal to every row
    };
  }

  TempDir dir_;
  Database writer_{dir_.path()};
  std::vector<std::size_t> layout_ = layout();
};

TEST_F(SplitScan, SameRowsScoresAndOrderAsTheRankingRule) {
  Database fresh(dir_.path());  // loads the vectors from the file
  for (Database* db : {&writer_, &fresh}) {
    const std::string source = db == &writer_ ? "written" : "loaded";
    Table table = db->open_table("101_chunks");
    for (const auto& query : queries()) {
      Ranking all = expected(query);
      for (std::size_t limit : {1u, 17u, 100u}) {
        expect_same(ranking_of(table.search(query, limit)), first(all, limit),
                    source + " rows, top " + std::to_string(limit));
      }
      expect_same(ranking_of(table.search(query, kRows + 5)), all, source + " rows, every row");
    }
  }
}

TEST_F(SplitScan, ConcurrentSearchesEachGetTheWholeAnswer) {
  Database fresh(dir_.path());
  Table table = fresh.open_table("101_chunks");
  auto query = queries()[0];
  Ranking wanted = first(expected(query), 250);
  constexpr std::size_t kThreads = 12;
  std::vector<Ranking> got(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread opens its own handle, so the first search of some runs beside the load.
      Table mine = fresh.open_table("101_chunks");
      for (int round = 0; round < 3; ++round) got[t] = ranking_of(mine.search(query, 250));
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < kThreads; ++t) expect_same(got[t], wanted, "thread " + std::to_string(t));
  expect_same(ranking_of(table.search(query, 250)), wanted, "alone after them");
}

}  // namespace
}  // namespace kesto::stores::vectordb
