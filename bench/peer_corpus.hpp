#pragma once

// The corpus the store benchmarks share with their LanceDB peer (bench/lancedb_peer.js), which
// builds the very same rows: a 32-bit generator (mulberry32) that JavaScript computes bit for
// bit, vectors of 384 uniform values in [-1, 1), and texts of 40 words drawn from a Zipf
// distribution over a vocabulary of 20000 generated words, so a few words are in nearly every
// row and most are in a handful. Any change here must be made in the peer too; both print the
// same fingerprint.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace kesto::bench {

inline constexpr std::size_t kPeerDim = 384;
inline constexpr std::size_t kPeerVocabulary = 20000;
inline constexpr std::size_t kPeerWordsPerText = 40;
inline constexpr std::uint32_t kVocabularySeed = 3;
inline constexpr std::uint32_t kTextSeed = 7;
inline constexpr std::uint32_t kVectorSeed = 42;
inline constexpr std::uint32_t kQuerySeed = 99;

class Mulberry32 {
 public:
  explicit Mulberry32(std::uint32_t seed) : state_(seed) {}
  std::uint32_t next() {
    state_ += 0x6D2B79F5u;
    std::uint32_t t = state_;
    t = (t ^ (t >> 15)) * (t | 1u);
    t = (t + (t ^ (t >> 7)) * (t | 61u)) ^ t;
    return t ^ (t >> 14);
  }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next()) / 4294967296.0; }

 private:
  std::uint32_t state_;
};

struct PeerCorpus {
  std::size_t rows = 0;
  std::vector<std::string> vocabulary;
  std::vector<std::string> texts;
  std::vector<float> vectors;  // rows one after the other

  explicit PeerCorpus(std::size_t n) : rows(n) {
    Mulberry32 words(kVocabularySeed);
    std::unordered_set<std::string> seen;
    while (vocabulary.size() < kPeerVocabulary) {
      std::string w;
      const std::uint32_t length = 3 + words.next() % 8;
      for (std::uint32_t i = 0; i < length; ++i) w += static_cast<char>('a' + words.next() % 26);
      if (seen.insert(w).second) vocabulary.push_back(w);
    }
    std::vector<double> cdf(kPeerVocabulary);
    double total = 0.0;
    for (std::size_t r = 0; r < kPeerVocabulary; ++r) {
      total += 1.0 / static_cast<double>(r + 1);
      cdf[r] = total;
    }
    Mulberry32 text(kTextSeed);
    texts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::string t;
      for (std::size_t k = 0; k < kPeerWordsPerText; ++k) {
        const double u = text.unit() * total;
        std::size_t lo = 0;
        std::size_t hi = kPeerVocabulary - 1;
        while (lo < hi) {
          const std::size_t mid = (lo + hi) / 2;
          if (cdf[mid] > u) {
            hi = mid;
          } else {
            lo = mid + 1;
          }
        }
        if (k) t += ' ';
        t += vocabulary[lo];
      }
      texts.push_back(std::move(t));
    }
    Mulberry32 vec(kVectorSeed);
    vectors.resize(n * kPeerDim);
    for (auto& f : vectors) f = static_cast<float>(vec.unit() * 2.0 - 1.0);
  }

  static std::string id(std::size_t i) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%04zu", i % 4);
    return doc_id(i) + "::chunk-" + suffix;
  }
  static std::string doc_id(std::size_t i) { return "doc-" + std::to_string(i / 4); }

  std::vector<float> vector(std::size_t i) const {
    return std::vector<float>(vectors.begin() + static_cast<std::ptrdiff_t>(i * kPeerDim),
                              vectors.begin() + static_cast<std::ptrdiff_t>((i + 1) * kPeerDim));
  }

  // Two words of nearly every row, and two that only a few rows hold.
  std::string common_query() const { return vocabulary[0] + " " + vocabulary[1]; }
  std::string rare_query() const { return vocabulary[15000] + " " + vocabulary[17000]; }

  static std::vector<float> query_vector(std::uint32_t salt = 0) {
    Mulberry32 q(kQuerySeed + salt);
    std::vector<float> v(kPeerDim);
    for (auto& f : v) f = static_cast<float>(q.unit() * 2.0 - 1.0);
    return v;
  }

  // The sum of the last row's first ten values and its text, the same on both sides.
  double fingerprint_sum() const {
    double s = 0.0;
    for (std::size_t d = 0; d < 10; ++d) s += vectors[(rows - 1) * kPeerDim + d];
    return s;
  }
};

}  // namespace kesto::bench
