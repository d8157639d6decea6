#include "kesto/chunking/text_splitter.hpp"

#include "kesto/core/errors.hpp"
#include "kesto/core/text.hpp"

namespace kesto::chunking {

namespace {

// Bytes of the UTF-8 character that starts at s[i]; a byte that starts no valid sequence is a
// character of its own.
std::size_t character_length(std::string_view s, std::size_t i) {
  auto lead = static_cast<unsigned char>(s[i]);
  std::size_t need = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (need == 1 || i + need > s.size()) return 1;
  for (std::size_t k = 1; k < need; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return need;
}

void add_piece(std::string_view piece, std::vector<std::string>& out) {
  std::string stripped = text::strip(piece);
  if (!stripped.empty()) out.push_back(std::move(stripped));
}

}  // namespace

SplitSizes checked_split_sizes(long long chunk_size, long long chunk_overlap) {
  if (chunk_size <= 0) throw ValueError("chunk_size must be positive, got " + std::to_string(chunk_size));
  if (chunk_overlap < 0) throw ValueError("chunk_overlap must not be negative, got " + std::to_string(chunk_overlap));
  if (chunk_overlap > chunk_size) {
    throw ValueError("chunk_overlap (" + std::to_string(chunk_overlap) + ") must not be larger than chunk_size (" +
                     std::to_string(chunk_size) + ")");
  }
  return {static_cast<std::size_t>(chunk_size), static_cast<std::size_t>(chunk_overlap)};
}

RecursiveTextSplitter::RecursiveTextSplitter(LengthFunction length, long long chunk_size, long long chunk_overlap,
                                             std::vector<std::string> separators)
    : length_(std::move(length)), chunk_size_(0), chunk_overlap_(0), separators_(std::move(separators)) {
  const SplitSizes sizes = checked_split_sizes(chunk_size, chunk_overlap);
  if (separators_.empty()) throw ValueError("a text splitter needs at least one separator");
  if (!length_) throw ValueError("a text splitter needs a length function");
  chunk_size_ = sizes.size;
  chunk_overlap_ = sizes.overlap;
}

std::vector<std::string> RecursiveTextSplitter::split_text(std::string_view text) const {
  std::vector<std::string> out;
  split_into(text, 0, out);
  return out;
}

void RecursiveTextSplitter::split_into(std::string_view text, std::size_t first_separator,
                                       std::vector<std::string>& out) const {
  std::size_t chosen = separators_.size() - 1;
  std::size_t rest = separators_.size();
  for (std::size_t i = first_separator; i < separators_.size(); ++i) {
    if (separators_[i].empty()) {
      chosen = i;
      break;
    }
    if (text.find(separators_[i]) != std::string_view::npos) {
      chosen = i;
      rest = i + 1;
      break;
    }
  }
  const std::string& separator = separators_[chosen];

  // Every part is a slice of `text`; the separator opens the part after it.
  std::vector<std::string_view> slices;
  if (separator.empty()) {
    for (std::size_t i = 0; i < text.size();) {
      std::size_t n = character_length(text, i);
      slices.push_back(text.substr(i, n));
      i += n;
    }
  } else {
    std::size_t start = 0;
    std::size_t at = text.find(separator);
    while (at != std::string_view::npos) {
      if (at > start) slices.push_back(text.substr(start, at - start));
      start = at;
      at = text.find(separator, at + separator.size());
    }
    if (start < text.size()) slices.push_back(text.substr(start));
  }

  std::vector<Part> fitting;
  for (std::string_view slice : slices) {
    std::size_t length = length_(slice);
    if (length < chunk_size_) {
      fitting.push_back(Part{slice, length});
      continue;
    }
    if (!fitting.empty()) {
      merge_into(fitting, out);
      fitting.clear();
    }
    if (rest < separators_.size()) {
      split_into(slice, rest, out);
    } else {
      add_piece(slice, out);
    }
  }
  if (!fitting.empty()) merge_into(fitting, out);
}

// The parts are neighbours in the text, so a run of them is one slice from the first part's
// start to the last part's end.
//
// Lengths need not add up: a token count of joined parts can exceed the sum of the parts'
// counts (a merge across the joint). So before a run of parts becomes a piece, the piece itself
// is measured, and parts are moved off its end into the next piece until it fits.
void RecursiveTextSplitter::merge_into(const std::vector<Part>& parts, std::vector<std::string>& out) const {
  auto joined = [&parts](std::size_t first, std::size_t last) {
    const char* begin = parts[first].text.data();
    const char* end = parts[last - 1].text.data() + parts[last - 1].text.size();
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
  };
  // Emits the longest run from `first` (within `last`) that fits, one part at least; returns
  // where the run ended.
  auto emit_fitting = [&](std::size_t first, std::size_t last) {
    std::size_t end = last;
    std::string piece = text::strip(joined(first, end));
    while (end - first > 1 && length_(piece) > chunk_size_) {
      --end;
      piece = text::strip(joined(first, end));
    }
    if (!piece.empty()) out.push_back(std::move(piece));
    return end;
  };

  std::size_t first = 0;
  std::size_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::size_t length = parts[i].length;
    while (first < i && total + length > chunk_size_) {
      std::size_t end = emit_fitting(first, i);
      if (end < i) {
        // The parts moved off open the next piece, with no overlap before them.
        for (; first < end; ++first) total -= parts[first].length;
        continue;
      }
      while (first < i && (total > chunk_overlap_ || total + length > chunk_size_)) {
        total -= parts[first].length;
        ++first;
      }
    }
    total += length;
  }
  while (first < parts.size()) first = emit_fitting(first, parts.size());
}

}  // namespace kesto::chunking
