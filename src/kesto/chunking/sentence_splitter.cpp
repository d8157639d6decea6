#include "kesto/chunking/sentence_splitter.hpp"

#include <algorithm>

#include "kesto/chunking/text_splitter.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/text.hpp"

namespace kesto::chunking {

namespace {

bool ends_sentence_before_space(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026';
}

// Full-width stops end a sentence without white space after them: such scripts put none there.
bool ends_sentence_at_once(char32_t c) {
  return c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

bool closes_sentence(char32_t c) {
  return c == U'"' || c == U'\'' || c == U')' || c == U']' || c == U'\u00BB' || c == U'\u201D' || c == U'\u2019' ||
         c == U'\u300D' || c == U'\u300F' || c == U'\uFF09';
}

char32_t at(std::string_view text, std::size_t pos, std::size_t& length) {
  char32_t c = 0;
  length = text::code_point_at(text, pos, c);
  return c;
}

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  std::size_t length = 0;
  while (pos < text.size() && text::is_space(at(text, pos, length))) pos += length;
  return pos;
}

bool continues_character(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

SentenceSplitter::SentenceSplitter(long long chunk_size, long long chunk_overlap) {
  const SplitSizes sizes = checked_split_sizes(chunk_size, chunk_overlap);
  chunk_size_ = sizes.size;
  chunk_overlap_ = sizes.overlap;
  encoding_ = BytePairEncoding::cl100k_base();
}

std::size_t SentenceSplitter::tokens(std::string_view text, const std::vector<Span>& units, std::size_t first,
                                     std::size_t end) const {
  const std::size_t begin = units[first].begin;
  return encoding_->count(text::strip(text.substr(begin, units[end - 1].end - begin)));
}

std::size_t SentenceSplitter::fitting_end(std::string_view text, const std::vector<Span>& units,
                                          std::size_t first) const {
  // Galloping, then halving: a piece of many short units is measured a few times, not once per
  // unit. Adding text never lowers a count by much, and the end returned is one measured to fit.
  const std::size_t n = units.size();
  std::size_t fits = first + 1;
  std::size_t too_far = n + 1;
  for (std::size_t step = 1; fits < n; step *= 2) {
    const std::size_t probe = std::min(fits + step, n);
    if (tokens(text, units, first, probe) > chunk_size_) {
      too_far = probe;
      break;
    }
    fits = probe;
  }
  while (fits < n && too_far - fits > 1) {
    const std::size_t middle = fits + (too_far - fits) / 2;
    if (tokens(text, units, first, middle) <= chunk_size_) {
      fits = middle;
    } else {
      too_far = middle;
    }
  }
  return fits;
}

void SentenceSplitter::add_word_slices(std::string_view text, Span word, std::vector<Span>& out) const {
  const std::string_view w = text.substr(word.begin, word.end - word.begin);
  const auto ids = encoding_->encode(w);
  // Byte offset in the word where each token starts: the tokens spell the word's bytes exactly.
  std::vector<std::size_t> offsets{0};
  offsets.reserve(ids.size() + 1);
  for (auto id : ids) offsets.push_back(offsets.back() + encoding_->decode({id}).size());
  std::size_t pos = 0;
  std::size_t token = 0;
  while (pos < w.size()) {
    while (token + 1 < offsets.size() && offsets[token + 1] <= pos) ++token;
    std::size_t cut = token + chunk_size_ < offsets.size() ? offsets[token + chunk_size_] : w.size();
    if (cut > w.size()) cut = w.size();
    while (cut > pos && cut < w.size() && continues_character(w[cut])) --cut;
    std::size_t length = 0;
    if (cut <= pos) {
      at(w, pos, length);
      cut = pos + length;
    }
    // Encoded on its own a slice may take more tokens than it did inside the word.
    while (encoding_->count(w.substr(pos, cut - pos)) > chunk_size_) {
      std::size_t back = cut - 1;
      while (back > pos && continues_character(w[back])) --back;
      if (back <= pos) break;  // one character that alone holds more than a piece
      cut = back;
    }
    out.push_back(Span{word.begin + pos, word.begin + cut});
    pos = cut;
  }
}

void SentenceSplitter::add_fitting(std::string_view text, Span unit, std::vector<Span>& out) const {
  if (encoding_->count(text::strip(text.substr(unit.begin, unit.end - unit.begin))) <= chunk_size_) {
    out.push_back(unit);
    return;
  }
  // Words: a run of non-space characters with the white space after it.
  std::size_t pos = skip_spaces(text.substr(0, unit.end), unit.begin);
  std::size_t start = unit.begin;
  std::size_t length = 0;
  while (pos < unit.end) {
    std::size_t end = pos;
    while (end < unit.end && !text::is_space(at(text, end, length))) end += length;
    end = skip_spaces(text.substr(0, unit.end), end);
    const Span word{start, end};
    if (encoding_->count(text::strip(text.substr(word.begin, word.end - word.begin))) <= chunk_size_) {
      out.push_back(word);
    } else {
      add_word_slices(text, word, out);
    }
    start = pos = end;
  }
}

std::vector<std::string> SentenceSplitter::split_text(std::string_view text) const {
  std::vector<Span> sentences;
  std::size_t start = 0;
  std::size_t pos = 0;
  std::size_t length = 0;
  while (pos < text.size()) {
    const char32_t c = at(text, pos, length);
    std::size_t next = pos + length;
    bool ends = false;
    if (c == U'\n') {
      ends = true;
    } else if (ends_sentence_before_space(c) || ends_sentence_at_once(c)) {
      while (next < text.size() && closes_sentence(at(text, next, length))) next += length;
      ends = ends_sentence_at_once(c) || next == text.size() || text::is_space(at(text, next, length));
    }
    if (ends) {
      next = skip_spaces(text, next);
      sentences.push_back(Span{start, next});
      start = next;
    }
    pos = next;
  }
  if (start < text.size()) sentences.push_back(Span{start, text.size()});

  std::vector<Span> units;
  for (const Span& sentence : sentences) add_fitting(text, sentence, units);

  std::vector<std::string> pieces;
  auto emit = [&](std::size_t first, std::size_t end) {
    std::string piece = text::strip(text.substr(units[first].begin, units[end - 1].end - units[first].begin));
    if (!piece.empty()) pieces.push_back(std::move(piece));
  };
  const std::size_t n = units.size();
  std::size_t first = 0;
  while (first < n) {
    const std::size_t end = fitting_end(text, units, first);
    emit(first, end);
    if (end == n) break;
    // The overlap never reaches back to the piece's first unit, so every piece moves on.
    std::size_t overlap = end;
    while (overlap - 1 > first && tokens(text, units, overlap - 1, end) <= chunk_overlap_) --overlap;
    while (overlap < end && tokens(text, units, overlap, end + 1) > chunk_size_) ++overlap;
    first = overlap;
  }
  return pieces;
}

}  // namespace kesto::chunking
