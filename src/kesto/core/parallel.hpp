#pragma once

// Independent pieces of work spread over a few threads that the caller waits for: reading and
// hashing the files of a large tree, listing its folders.

#include <cstddef>
#include <functional>

namespace kesto::parallel {

// The number of threads worth starting for `count` pieces of work of which each thread should
// have at least `per_thread`: between 1 and the cores there are, at most eight.
std::size_t threads_for(std::size_t count, std::size_t per_thread);

// Calls `work(i)` once for every i in [0, count), taking `per_take` consecutive indexes at a
// time, on the calling thread and up to `threads - 1` more (the ones there are when no more can
// be started), and returns when every call has returned. Calls for different indexes run at the
// same time: `work` touches only what belongs to its index. When calls throw, the error of the
// lowest index among them is rethrown once all have run.
void for_each_index(std::size_t count, std::size_t threads, std::size_t per_take,
                    const std::function<void(std::size_t)>& work);

}  // namespace kesto::parallel
