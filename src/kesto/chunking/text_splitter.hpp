#pragma once

// A recursive text splitter: cuts a text into pieces of at most a given length, preferring the
// earliest separator of an ordered list that the text holds, and cutting a piece that is still
// too long again with the separators after it.
//
// How a text is cut, in full:
// - The separator is the first of the list that occurs in the text (literal text, not a
//   pattern); the empty separator cuts between any two characters (code points) and ends the
//   search. The text is cut before every occurrence, and the separator stays at the start of
//   the part that follows it; empty parts are dropped.
// - Parts shorter than the largest size are merged, in order, into pieces up to the largest
//   size, counting a piece's length as the sum of its parts' lengths. When a piece is full, the
//   next one starts again with the last parts of the full one whose lengths add up to at most
//   the overlap (none when the part about to be added would not fit beside them).
// - A piece of more than one part is measured as a whole too; where it is longer than the
//   largest size (lengths of joined text need not add up), parts move off its end into the next
//   piece, which then starts without overlap.
// - A part of the largest size or longer is cut again with the separators after the chosen
//   one; when none is left it becomes a piece of its own, whatever its length.
// - Pieces are stripped of white space at both ends; a piece that is then empty is dropped,
//   so an empty or all-white-space text gives no piece.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::chunking {

struct SplitSizes {
  std::size_t size;
  std::size_t overlap;
};

// The sizes every splitter takes, checked: a positive size and an overlap from 0 to the size;
// ValueError otherwise.
SplitSizes checked_split_sizes(long long chunk_size, long long chunk_overlap);

class RecursiveTextSplitter {
 public:
  // The length of a text in the splitter's unit; must be thread safe for split_text to be.
  using LengthFunction = std::function<std::size_t(std::string_view)>;

  // Throws ValueError when chunk_size is not positive, chunk_overlap is negative or larger than
  // chunk_size, or the separator list is empty.
  RecursiveTextSplitter(LengthFunction length, long long chunk_size, long long chunk_overlap,
                        std::vector<std::string> separators);

  // The pieces of the text, in text order. Thread safe when the length function is.
  std::vector<std::string> split_text(std::string_view text) const;

  std::size_t chunk_size() const { return chunk_size_; }
  std::size_t chunk_overlap() const { return chunk_overlap_; }
  const std::vector<std::string>& separators() const { return separators_; }

 private:
  struct Part {
    std::string_view text;
    std::size_t length;
  };

  void split_into(std::string_view text, std::size_t first_separator, std::vector<std::string>& out) const;
  void merge_into(const std::vector<Part>& parts, std::vector<std::string>& out) const;

  LengthFunction length_;
  std::size_t chunk_size_;
  std::size_t chunk_overlap_;
  std::vector<std::string> separators_;
};

}  // namespace kesto::chunking
