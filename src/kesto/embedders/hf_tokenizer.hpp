#pragma once

// Text to token ids, driven by a model's `tokenizer.json`: the normaliser, pre-tokeniser,
// model (WordPiece, byte-level BPE or Unigram) and post-processor it names, so that a model
// sees exactly the ids it was trained on.
//
// Supported parts: normalisers BertNormalizer, Lowercase, StripAccents, NFC, NFD, NFKC, NFKD,
// Strip, Prepend, Replace, Precompiled and Sequence; pre-tokenisers BertPreTokenizer,
// Whitespace, WhitespaceSplit, Metaspace, ByteLevel, Punctuation, Digits, Split and Sequence;
// post-processors TemplateProcessing, BertProcessing, RobertaProcessing, ByteLevel and
// Sequence. Added tokens are recognised in the raw text before normalisation.
//
// A Tokenizer is immutable once loaded; encode calls may run from many threads at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::embedders {

// The tokens of one text (or one pair of texts) after post-processing.
struct Encoding {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> type_ids;
  std::vector<std::string> tokens;
};

// Row-major [rows × width] inputs for a model, padded to the longest row of the batch.
struct EncodedBatch {
  std::size_t rows = 0;
  std::size_t width = 0;
  std::vector<std::int64_t> input_ids;
  std::vector<std::int64_t> attention_mask;
  std::vector<std::int64_t> token_type_ids;
};

// Which text of a pair loses tokens when the two do not fit the maximum length.
enum class PairTruncation {
  longest_first,  // the longer text gives up tokens first, down to an even share
  second_only,    // the second text alone, while the first fits on its own
};

class Tokenizer {
 public:
  // Loads `tokenizer.json`. Throws FileNotFoundError/OSError when it cannot be read and
  // ValueError naming the file and the part when the JSON is malformed or names a part this
  // tokenizer does not support.
  static Tokenizer from_file(const std::filesystem::path& path);
  // The same from the JSON text itself; `origin` names it in errors.
  static Tokenizer from_json(std::string_view json_text, const std::string& origin = "tokenizer.json");

  ~Tokenizer();
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;

  // The tokens of `text`, and of `pair` after it when given, with the special tokens of the
  // post-processor when `add_special_tokens`. With `max_length`, the result holds at most
  // that many tokens, special tokens included; a pair is cut as `truncation` says (with
  // second_only, a first text that alone leaves no room is cut longest-first). Invalid UTF-8
  // bytes are read as U+FFFD.
  Encoding encode(std::string_view text, std::optional<std::string_view> pair = std::nullopt,
                  bool add_special_tokens = true, std::optional<std::size_t> max_length = std::nullopt,
                  PairTruncation truncation = PairTruncation::longest_first) const;

  // Encodes every text (with `pairs[i]` after texts[i] when `pairs` is not empty; it must
  // then have the same length, else ValueError) truncated to `max_length` as encode does,
  // and pads all rows to the longest one with the padding id. With `threads` above one the
  // texts are encoded on up to that many threads, this one included, with the same result; an
  // error is the one the first failing text gives.
  EncodedBatch encode_batch(const std::vector<std::string>& texts, const std::vector<std::string>& pairs,
                            std::size_t max_length, PairTruncation truncation = PairTruncation::longest_first,
                            std::size_t threads = 1) const;

  // The id used for padding: the file's padding setting, else the id of a pad token of the
  // vocabulary ("[PAD]", "<pad>"), else 0.
  std::int64_t pad_id() const;
  // Number of entries in the vocabulary, added tokens included.
  std::size_t vocab_size() const;
  // The id of a token, or no value.
  std::optional<std::int64_t> token_to_id(std::string_view token) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kesto::embedders
