// The dot-product kernel of vector search and the normalisation of vectors to unit length.

#include <cmath>
#include <cstddef>

#include "kesto/stores/vector_engine.hpp"
#include "kesto/stores/vector_engine_detail.hpp"

namespace kesto::stores::vectordb {

namespace {

// The clones of a function are chosen by a resolver that the dynamic loader runs before the
// program starts, and before a sanitizer's runtime is ready, which a ThreadSanitizer build does
// not survive: sanitizer builds keep the one baseline function.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KESTO_VECTOR_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define KESTO_VECTOR_CLONES
#endif
#endif
#ifndef KESTO_VECTOR_CLONES
#define KESTO_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// Sixteen independent partial sums per row let the compiler keep them in vector registers
// without reassociating a single sum (which it may not do for floats); the clones pick AVX2
// where the processor has it and fall back to the baseline instruction set elsewhere.
KESTO_VECTOR_CLONES void dot_products_impl(const float* rows, std::size_t count, std::size_t dimension,
                                           const float* query, float* out) {
  constexpr std::size_t kLanes = 16;
  const std::size_t wide = dimension - dimension % kLanes;
  for (std::size_t r = 0; r < count; ++r) {
    const float* row = rows + r * dimension;
    float acc[kLanes] = {};
    for (std::size_t d = 0; d < wide; d += kLanes) {
      for (std::size_t j = 0; j < kLanes; ++j) acc[j] += row[d + j] * query[d + j];
    }
    float tail = 0.0f;
    for (std::size_t d = wide; d < dimension; ++d) tail += row[d] * query[d];
    float sum = 0.0f;
    for (std::size_t j = 0; j < kLanes; ++j) sum += acc[j];
    out[r] = sum + tail;
  }
}

}  // namespace

namespace detail {

// Scales `v` in place to unit length; a zero vector stays zero. Returns false when the vector
// holds a value that is not finite.
bool normalise(float* v, std::size_t n) {
  double sq = 0.0;
  for (std::size_t i = 0; i < n; ++i) sq += static_cast<double>(v[i]) * v[i];
  if (!std::isfinite(sq)) return false;
  if (sq > 0.0) {
    auto scale = static_cast<float>(1.0 / std::sqrt(sq));
    for (std::size_t i = 0; i < n; ++i) v[i] *= scale;
  }
  return true;
}

}  // namespace detail

void dot_products(const float* rows, std::size_t count, std::size_t dimension, const float* query, float* out) {
  dot_products_impl(rows, count, dimension, query, out);
}

}  // namespace kesto::stores::vectordb
