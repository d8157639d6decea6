#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "kesto/core/parallel.hpp"

namespace kesto {
namespace {

TEST(Parallel, EveryIndexRunsOnceWhateverTheThreadsAndTakes) {
  struct Case {
    std::size_t count;
    std::size_t threads;
    std::size_t per_take;
  };
  for (const Case c :
       {Case{0, 4, 1}, Case{1, 8, 16}, Case{7, 1, 1}, Case{1000, 8, 16}, Case{1000, 3, 0}, Case{5, 64, 1}}) {
    SCOPED_TRACE(std::to_string(c.count) + " on " + std::to_string(c.threads) + " by " + std::to_string(c.per_take));
    std::vector<std::atomic<int>> runs(c.count);
    parallel::for_each_index(c.count, c.threads, c.per_take, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
}

TEST(Parallel, TheErrorOfTheLowestIndexIsRethrownOnceAllHaveRun) {
  std::atomic<std::size_t> ran{0};
  try {
    parallel::for_each_index(200, 4, 3, [&](std::size_t i) {
      ran.fetch_add(1);
      if (i == 170 || i == 41 || i == 99) throw std::runtime_error("failed at " + std::to_string(i));
    });
    FAIL() << "nothing was thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed at 41");
  }
  EXPECT_EQ(ran.load(), 200u);
}

TEST(Parallel, ThreadsFollowTheWorkAndStayWithinEight) {
  EXPECT_EQ(parallel::threads_for(0, 256), 1u);
  EXPECT_EQ(parallel::threads_for(255, 256), 1u);
  EXPECT_LE(parallel::threads_for(1'000'000, 1), 8u);
  EXPECT_GE(parallel::threads_for(1'000'000, 1), 1u);
  EXPECT_EQ(parallel::threads_for(3, 0), std::min<std::size_t>(3, parallel::threads_for(1'000'000, 1)));
}

}  // namespace
}  // namespace kesto
