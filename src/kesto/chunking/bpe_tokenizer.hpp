#pragma once

// The cl100k_base byte-pair encoding: text is cut into pre-tokens by the encoding's split
// pattern, and each pre-token's UTF-8 bytes are merged pair by pair, lowest rank first, into
// tokens of the rank table. Text that looks like a special token ("<|endoftext|>") is ordinary
// text here: it is encoded like any other text and never raises.
//
// Bytes that are not valid UTF-8 are not an error either: each run of them is encoded as a
// pre-token of its own, so every input has a well-defined count.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::chunking {

class BytePairEncoding {
 public:
  using Rank = std::uint32_t;

  // Reads a rank table of "<base64 token> <rank>" lines. Throws FileNotFoundError when the file
  // is missing, ValueError naming the file and line when a line is malformed, a token or rank
  // repeats, or one of the 256 single bytes has no rank.
  static std::shared_ptr<const BytePairEncoding> load(const std::filesystem::path& rank_file);

  // The cl100k_base encoding from the rank table in the data folder
  // ("tokenizers/cl100k_base.tiktoken"). Loaded on first use and shared afterwards; a failed
  // load raises (as load() does) and is tried again on the next call. Thread safe.
  static std::shared_ptr<const BytePairEncoding> cl100k_base();

  // Where cl100k_base() reads its rank table.
  static std::filesystem::path cl100k_base_path();

  ~BytePairEncoding();
  BytePairEncoding(const BytePairEncoding&) = delete;
  BytePairEncoding& operator=(const BytePairEncoding&) = delete;

  // The token ids of the text. Thread safe.
  std::vector<Rank> encode(std::string_view text) const;

  // The number of tokens of the text, as encode(text).size(), without building the ids. After
  // a thread's first calls it allocates nothing. Thread safe.
  std::size_t count(std::string_view text) const;

  // The bytes that the ids stand for. Throws ValueError for an id without a token.
  std::string decode(const std::vector<Rank>& ids) const;

  // The number of tokens in the rank table.
  std::size_t size() const;

 private:
  BytePairEncoding();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kesto::chunking
