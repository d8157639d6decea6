#pragma once

// A sentence-aware splitter: a text becomes pieces of whole sentences, packed in text order into
// pieces of at most `chunk_size` cl100k_base tokens, each piece after the first starting again
// with the last sentences of the one before whose tokens add up to at most `chunk_overlap`.
//
// A sentence ends after ".", "!", "?" or "…" (with any closing quotes or brackets) followed by
// white space, right after the full-width stops "。", "！" and "？", and at every line break;
// the white space that follows a sentence belongs to it. A sentence longer than `chunk_size`
// tokens is cut at white space into runs of words, and a single word longer than that at token
// boundaries (moved back to the start of a UTF-8 character). Piece sizes are measured on the
// piece's own text, so every piece holds at most `chunk_size` tokens, except a single character
// that alone holds more.
//
// A piece is the original text from its first sentence to its last, stripped of white space at
// both ends; an empty or all-white-space text gives no piece.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kesto/chunking/bpe_tokenizer.hpp"

namespace kesto::chunking {

class SentenceSplitter {
 public:
  // Loads the cl100k_base encoding (throws as BytePairEncoding::cl100k_base does). Throws
  // ValueError when chunk_size is not positive or chunk_overlap is negative or larger than
  // chunk_size.
  SentenceSplitter(long long chunk_size, long long chunk_overlap);

  // The pieces of the text, in text order. Thread safe.
  std::vector<std::string> split_text(std::string_view text) const;

  std::size_t chunk_size() const { return chunk_size_; }
  std::size_t chunk_overlap() const { return chunk_overlap_; }

 private:
  struct Span {
    std::size_t begin;
    std::size_t end;
  };

  std::size_t tokens(std::string_view text, const std::vector<Span>& units, std::size_t first, std::size_t end) const;
  // The furthest end after `first` whose units [first, end) fit in one piece; at least first + 1.
  std::size_t fitting_end(std::string_view text, const std::vector<Span>& units, std::size_t first) const;
  void add_fitting(std::string_view text, Span unit, std::vector<Span>& out) const;
  void add_word_slices(std::string_view text, Span word, std::vector<Span>& out) const;

  std::shared_ptr<const BytePairEncoding> encoding_;
  std::size_t chunk_size_;
  std::size_t chunk_overlap_;
};

}  // namespace kesto::chunking
