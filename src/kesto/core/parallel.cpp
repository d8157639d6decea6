#include "kesto/core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace kesto::parallel {

std::size_t threads_for(std::size_t count, std::size_t per_thread) {
  const std::size_t cores = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  return std::clamp<std::size_t>(count / std::max<std::size_t>(per_thread, 1), 1, cores);
}

void for_each_index(std::size_t count, std::size_t threads, std::size_t per_take,
                    const std::function<void(std::size_t)>& work) {
  per_take = std::max<std::size_t>(per_take, 1);
  std::vector<std::exception_ptr> errors(count);
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t from; (from = next.fetch_add(per_take)) < count;) {
      for (std::size_t i = from; i < std::min(from + per_take, count); ++i) {
        try {
          work(i);
        } catch (...) {
          errors[i] = std::current_exception();
        }
      }
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < std::min(threads, count); ++t) {
    try {
      helpers.emplace_back(run);
    } catch (const std::exception&) {
      // No more threads to be had: the ones there are do the work.
      break;
    }
  }
  run();
  for (auto& helper : helpers) helper.join();
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace kesto::parallel
