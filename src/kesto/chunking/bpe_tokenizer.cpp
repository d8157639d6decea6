#define PCRE2_CODE_UNIT_WIDTH 8
#include "kesto/chunking/bpe_tokenizer.hpp"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>

#include "kesto/core/errors.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/resources.hpp"

namespace kesto::chunking {

namespace {

using Rank = BytePairEncoding::Rank;
constexpr Rank kNoRank = std::numeric_limits<Rank>::max();
// Ranks beyond this are taken for a corrupt table rather than allocated for.
constexpr Rank kLargestRank = 1u << 24;

// The pre-token split pattern of cl100k_base. White space is spelt out as the Unicode
// White_Space set: PCRE2's \s with UCP also takes U+180E, which the encoding does not treat as
// white space. Possessive quantifiers are used only where backtracking could never change the
// match, which keeps the JIT code from saving positions it will not need.
//
// "White space up to and including its last line break" is written as repeated groups of
// (white space other than line breaks, then one line break) rather than as white space followed
// by line breaks: the match is the same, but a long run of white space is scanned once instead
// of being backtracked over character by character (which PCRE2's match limit would stop).
constexpr const char* kOtherWhiteSpace =
    "\\t\\x{0B}\\f\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

std::string split_pattern() {
  const std::string other = kOtherWhiteSpace;
  const std::string ws = other + "\\r\\n";
  std::string pattern = "(?i:'s|'t|'re|'ve|'m|'ll|'d)";
  pattern += "|[^\\r\\n\\p{L}\\p{N}]?+\\p{L}++";
  pattern += "|\\p{N}{1,3}+";
  pattern += "| ?+[^" + ws + "\\p{L}\\p{N}]++[\\r\\n]*+";
  pattern += "|(?:[" + other + "]*+[\\r\\n])++";
  pattern += "|[" + ws + "]+(?![^" + ws + "])";
  pattern += "|[" + ws + "]+";
  return pattern;
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; false for anything else.
bool decode_base64(std::string_view in, std::string& out) {
  out.clear();
  if (in.empty() || in.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(in[i + static_cast<std::size_t>(k)]);
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return false;
        v[k] = base64_value(c);
        if (v[k] < 0) return false;
      }
    }
    std::uint32_t word = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                         (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>((word >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((word >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(word & 0xFF));
  }
  return true;
}

inline std::uint64_t hash_bytes(const char* p, std::size_t n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (n * 0xA24BAED4963EE407ULL);
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);
  h = (h ^ v) * 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 29;
  return h;
}

// Token bytes to rank, open addressing over one byte arena; lookups never allocate.
class RankTable {
 public:
  void build(std::vector<std::pair<std::string, Rank>>& tokens) {
    std::size_t capacity = 1;
    while (capacity < tokens.size() * 2 + 2) capacity <<= 1;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    std::size_t bytes = 0;
    for (const auto& t : tokens) bytes += t.first.size();
    arena_.clear();
    arena_.reserve(bytes);
    for (const auto& [token, rank] : tokens) {
      auto offset = static_cast<std::uint32_t>(arena_.size());
      arena_ += token;
      std::uint64_t h = hash_bytes(token.data(), token.size());
      std::size_t i = h & mask_;
      while (slots_[i].length != 0) i = (i + 1) & mask_;
      slots_[i] = Slot{static_cast<std::uint32_t>(h >> 32), offset, static_cast<std::uint32_t>(token.size()), rank};
      longest_ = std::max(longest_, token.size());
    }
  }

  // kNoRank when the bytes are no token.
  Rank find(const char* p, std::size_t n) const {
    if (n > longest_) return kNoRank;
    std::uint64_t h = hash_bytes(p, n);
    auto tag = static_cast<std::uint32_t>(h >> 32);
    std::size_t i = h & mask_;
    while (true) {
      const Slot& s = slots_[i];
      if (s.length == 0) return kNoRank;
      if (s.tag == tag && s.length == n && std::memcmp(arena_.data() + s.offset, p, n) == 0) return s.rank;
      i = (i + 1) & mask_;
    }
  }

  // The bytes of every token, one after the other in the order they were added.
  const std::string& arena() const { return arena_; }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    Rank rank = 0;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::string arena_;
  std::size_t longest_ = 0;
};

// Per-thread working memory of the encoder: PCRE2 match state and the merge buffers, kept
// between calls so that counting allocates nothing once warm.
struct Scratch {
  pcre2_match_data* match_data = nullptr;
  pcre2_match_context* match_context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  struct Part {
    std::uint32_t start;
    Rank rank;
  };
  std::vector<Part> parts;
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> prev;
  std::vector<Rank> pair_rank;
  std::vector<std::uint64_t> heap;

  Scratch() {
    match_data = pcre2_match_data_create(1, nullptr);
    match_context = pcre2_match_context_create(nullptr);
    jit_stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    if (!match_data || !match_context || !jit_stack) throw RuntimeError("out of memory for the tokenizer");
    pcre2_jit_stack_assign(match_context, nullptr, jit_stack);
    // The split pattern has no nested repetition, so a match takes time linear in its length;
    // PCRE2's default limit would refuse a single run of millions of white-space characters.
    pcre2_set_match_limit(match_context, std::numeric_limits<std::uint32_t>::max());
  }
  ~Scratch() {
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(match_context);
    pcre2_match_data_free(match_data);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Pieces up to this many bytes are merged by rescanning the pairs; longer ones (long runs of one
// character) by a heap, which keeps them from taking quadratic time.
constexpr std::size_t kRescanLimit = 96;
// Merge buffers for pieces up to this many bytes are kept for the next call.
constexpr std::size_t kKeepScratchUpTo = 1 << 16;

}  // namespace

struct BytePairEncoding::Impl {
  RankTable table;
  std::array<Rank, 256> byte_rank{};
  // token bytes by rank (offset into table.arena(), length); length 0 for an unused rank.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_rank;
  std::size_t token_count = 0;
  pcre2_code* code = nullptr;
  bool jit = false;

  ~Impl() {
    if (code) pcre2_code_free(code);
  }

  void compile() {
    std::string pattern = split_pattern();
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                         PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error_code, &error_offset, nullptr);
    if (!code) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error_code, message, sizeof message);
      throw RuntimeError(std::string("the tokenizer's split pattern does not compile: ") +
                         reinterpret_cast<const char*>(message));
    }
    jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  }

  // Calls piece(begin, length) for every pre-token of the text, left to right; together the
  // pieces cover the text exactly.
  template <class PieceFn>
  void split(std::string_view text, Scratch& scratch, PieceFn&& piece) const {
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    const std::size_t n = text.size();
    std::size_t pos = 0;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(scratch.match_data);
    while (pos < n) {
      int rc = jit ? pcre2_jit_match(code, subject, n, pos, 0, scratch.match_data, scratch.match_context)
                   : pcre2_match(code, subject, n, pos, 0, scratch.match_data, scratch.match_context);
      if (rc == PCRE2_ERROR_NOMATCH) {
        piece(text.data() + pos, n - pos);  // only bytes that are not UTF-8 remain
        return;
      }
      if (rc < 0) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(rc, message, sizeof message);
        throw RuntimeError(std::string("tokenizer split failed: ") + reinterpret_cast<const char*>(message));
      }
      std::size_t start = ov[0];
      std::size_t end = ov[1];
      if (start > pos) piece(text.data() + pos, start - pos);  // skipped bytes that are not UTF-8
      if (end == start) {
        // The pattern cannot match empty text; step on all the same rather than loop.
        ++end;
      }
      piece(text.data() + start, end - start);
      pos = end;
    }
  }

  Rank rank_of(const char* p, std::size_t n) const {
    if (n == 1) return byte_rank[static_cast<unsigned char>(*p)];
    return table.find(p, n);
  }

  // Merges one pre-token and reports each resulting token's rank to emit(rank), in order.
  template <class EmitFn>
  void merge(const char* p, std::size_t n, Scratch& scratch, EmitFn&& emit) const {
    if (n == 1) {
      emit(byte_rank[static_cast<unsigned char>(*p)]);
      return;
    }
    Rank whole = table.find(p, n);
    if (whole != kNoRank) {
      emit(whole);
      return;
    }
    if (n <= kRescanLimit) {
      merge_by_rescan(p, n, scratch, emit);
    } else if (n >= std::numeric_limits<std::uint32_t>::max()) {
      throw ValueError("text too large to tokenize: one piece of " + std::to_string(n) + " bytes");
    } else {
      merge_by_heap(p, n, scratch, emit);
    }
  }

  // Repeatedly joins the leftmost adjacent pair of lowest rank until no pair is a token.
  template <class EmitFn>
  void merge_by_rescan(const char* p, std::size_t n, Scratch& scratch, EmitFn&& emit) const {
    auto& parts = scratch.parts;
    parts.resize(n + 1);
    for (std::size_t i = 0; i <= n; ++i) {
      parts[i].start = static_cast<std::uint32_t>(i);
      parts[i].rank = i + 2 <= n ? rank_of(p + i, 2) : kNoRank;
    }
    std::size_t size = n + 1;
    while (size > 2) {
      Rank best = kNoRank;
      std::size_t at = 0;
      for (std::size_t i = 0; i + 1 < size; ++i) {
        if (parts[i].rank < best) {
          best = parts[i].rank;
          at = i;
        }
      }
      if (best == kNoRank) break;
      // parts[at] absorbs parts[at + 1]; then the pairs that now start at at - 1 and at change.
      parts[at].rank = at + 3 < size ? rank_of(p + parts[at].start, parts[at + 3].start - parts[at].start) : kNoRank;
      if (at > 0) {
        parts[at - 1].rank = rank_of(p + parts[at - 1].start, parts[at + 2].start - parts[at - 1].start);
      }
      std::copy(parts.begin() + static_cast<std::ptrdiff_t>(at + 2), parts.begin() + static_cast<std::ptrdiff_t>(size),
                parts.begin() + static_cast<std::ptrdiff_t>(at + 1));
      --size;
    }
    for (std::size_t i = 0; i + 1 < size; ++i) {
      emit(rank_of(p + parts[i].start, parts[i + 1].start - parts[i].start));
    }
  }

  // The same merge order as merge_by_rescan (lowest rank first, leftmost among equals), found
  // through a min-heap of (rank, position) entries over a linked list of parts. Entries made
  // stale by a merge are skipped when they surface.
  template <class EmitFn>
  void merge_by_heap(const char* p, std::size_t n, Scratch& scratch, EmitFn&& emit) const {
    const auto end = static_cast<std::uint32_t>(n);
    auto& next = scratch.next;
    auto& prev = scratch.prev;
    auto& pair_rank = scratch.pair_rank;
    auto& heap = scratch.heap;
    next.resize(n);
    prev.resize(n);
    pair_rank.resize(n);
    heap.clear();
    auto push = [&heap](Rank rank, std::uint32_t at) {
      heap.push_back((static_cast<std::uint64_t>(rank) << 32) | at);
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    };
    for (std::uint32_t i = 0; i < end; ++i) {
      next[i] = i + 1;
      prev[i] = i == 0 ? end : i - 1;
      pair_rank[i] = i + 1 < end ? rank_of(p + i, 2) : kNoRank;
      if (pair_rank[i] != kNoRank) push(pair_rank[i], i);
    }
    // A part that has been absorbed is marked by next == 0 (no live part can point at 0).
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      std::uint64_t top = heap.back();
      heap.pop_back();
      auto rank = static_cast<Rank>(top >> 32);
      auto at = static_cast<std::uint32_t>(top & 0xFFFFFFFFU);
      if (next[at] == 0 || pair_rank[at] != rank) continue;
      std::uint32_t right = next[at];
      std::uint32_t after = next[right];
      next[right] = 0;
      next[at] = after;
      if (after < end) prev[after] = at;
      if (after < end) {
        pair_rank[at] = rank_of(p + at, next[after] - at);
        if (pair_rank[at] != kNoRank) push(pair_rank[at], at);
      } else {
        pair_rank[at] = kNoRank;
      }
      if (prev[at] != end) {
        std::uint32_t left = prev[at];
        pair_rank[left] = rank_of(p + left, after - left);
        if (pair_rank[left] != kNoRank) push(pair_rank[left], left);
      }
    }
    for (std::uint32_t i = 0; i < end; i = next[i]) emit(rank_of(p + i, next[i] - i));
    if (n > kKeepScratchUpTo) {
      // A huge piece (megabytes of one character) needs tens of bytes per byte; give that back
      // rather than keep it for the thread's lifetime.
      std::vector<std::uint32_t>().swap(next);
      std::vector<std::uint32_t>().swap(prev);
      std::vector<Rank>().swap(pair_rank);
      std::vector<std::uint64_t>().swap(heap);
    }
  }
};

BytePairEncoding::BytePairEncoding() : impl_(std::make_unique<Impl>()) {}
BytePairEncoding::~BytePairEncoding() = default;

std::shared_ptr<const BytePairEncoding> BytePairEncoding::load(const std::filesystem::path& rank_file) {
  std::ifstream in(rank_file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(rank_file, ec)) {
      throw FileNotFoundError("No tokenizer rank table at " + rank_file.string());
    }
    throw OSError("Cannot read the tokenizer rank table " + rank_file.string());
  }
  std::shared_ptr<BytePairEncoding> encoding(new BytePairEncoding());
  Impl& impl = *encoding->impl_;
  auto bad = [&rank_file](std::size_t line_no, const std::string& why) {
    return ValueError("Bad tokenizer rank table " + rank_file.string() + " line " + std::to_string(line_no) + ": " +
                      why);
  };

  std::vector<std::pair<std::string, Rank>> tokens;
  tokens.reserve(110000);
  std::string line;
  std::string bytes;
  std::size_t line_no = 0;
  Rank largest = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::size_t space = line.find(' ');
    if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) {
      throw bad(line_no, "expected '<base64 token> <rank>'");
    }
    if (!decode_base64(std::string_view(line).substr(0, space), bytes)) throw bad(line_no, "token is not base64");
    std::string_view digits = std::string_view(line).substr(space + 1);
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw bad(line_no, "rank is not a number");
    }
    auto rank = static_cast<Rank>(std::stoul(std::string(digits)));
    if (rank > kLargestRank) throw bad(line_no, "rank " + std::string(digits) + " is too large");
    largest = std::max(largest, rank);
    tokens.emplace_back(bytes, rank);
  }
  if (tokens.empty()) throw ValueError("Tokenizer rank table " + rank_file.string() + " holds no tokens");

  impl.by_rank.assign(static_cast<std::size_t>(largest) + 1, {0, 0});
  impl.table.build(tokens);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& [token, rank] = tokens[i];
    if (impl.by_rank[rank].second != 0) {
      throw ValueError("Bad tokenizer rank table " + rank_file.string() + ": rank " + std::to_string(rank) +
                       " is given twice");
    }
    if (impl.table.find(token.data(), token.size()) != rank) {
      throw ValueError("Bad tokenizer rank table " + rank_file.string() + ": token " + repr(Value(token)) +
                       " is given twice");
    }
    impl.by_rank[rank] = {static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(token.size())};
    offset += token.size();
  }
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    impl.byte_rank[static_cast<std::size_t>(b)] = impl.table.find(&c, 1);
    if (impl.byte_rank[static_cast<std::size_t>(b)] == kNoRank) {
      throw ValueError("Bad tokenizer rank table " + rank_file.string() + ": byte " + std::to_string(b) +
                       " has no rank");
    }
  }
  impl.token_count = tokens.size();
  impl.compile();
  return encoding;
}

std::filesystem::path BytePairEncoding::cl100k_base_path() {
  return resources::data_root() / "tokenizers" / "cl100k_base.tiktoken";
}

std::shared_ptr<const BytePairEncoding> BytePairEncoding::cl100k_base() {
  static std::mutex mutex;
  static std::filesystem::path loaded_from;
  static std::shared_ptr<const BytePairEncoding> loaded;
  std::filesystem::path path = cl100k_base_path();
  std::lock_guard<std::mutex> lock(mutex);
  if (!loaded || loaded_from != path) {
    loaded = load(path);
    loaded_from = path;
  }
  return loaded;
}

std::vector<Rank> BytePairEncoding::encode(std::string_view text) const {
  Scratch& scratch = thread_scratch();
  std::vector<Rank> ids;
  ids.reserve(text.size() / 3 + 1);
  impl_->split(text, scratch, [&](const char* p, std::size_t n) {
    impl_->merge(p, n, scratch, [&ids](Rank rank) { ids.push_back(rank); });
  });
  return ids;
}

std::size_t BytePairEncoding::count(std::string_view text) const {
  Scratch& scratch = thread_scratch();
  std::size_t total = 0;
  impl_->split(text, scratch,
               [&](const char* p, std::size_t n) { impl_->merge(p, n, scratch, [&total](Rank) { ++total; }); });
  return total;
}

std::string BytePairEncoding::decode(const std::vector<Rank>& ids) const {
  std::string out;
  const std::string& arena = impl_->table.arena();
  for (Rank id : ids) {
    if (id >= impl_->by_rank.size() || impl_->by_rank[id].second == 0) {
      throw ValueError("No token with id " + std::to_string(id));
    }
    out.append(arena, impl_->by_rank[id].first, impl_->by_rank[id].second);
  }
  return out;
}

std::size_t BytePairEncoding::size() const {
  return impl_->token_count;
}

}  // namespace kesto::chunking
