#pragma once

// The local model runtime as the embedder and the reranker see it: a text-embedding model and
// a text cross-encoder, each created from a model name (a known public model, fetched into the
// cache on first use, or a local model folder; see model_hub.hpp) and run on ONNX Runtime.
//
// Both are immutable once created and may be used from many threads at once.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto/embedders/model_hub.hpp"

namespace kesto::embedders {

// What the embedder needs of a runtime embedding model.
class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;
  // One vector per text, in the order of `texts`, all of one width; the runtime embeds
  // `batch_size` texts at a time (its default when no value). Errors are the runtime's.
  virtual std::vector<std::vector<float>> embed(const std::vector<std::string>& texts,
                                                std::optional<std::size_t> batch_size) const = 0;
};

// What the reranker needs of a runtime cross-encoder.
class CrossEncoderModel {
 public:
  virtual ~CrossEncoderModel() = default;
  // One relevance score per text, in the order of `texts`; higher is more relevant.
  virtual std::vector<double> score(const std::string& query, const std::vector<std::string>& texts) const = 0;
};

// Texts embedded per run when the caller names no batch size.
inline constexpr std::size_t kDefaultBatchSize = 256;
// Pairs scored per run by a cross-encoder.
inline constexpr std::size_t kCrossEncoderBatchSize = 64;

// The runtime's embedding model for `model_name`: resolves (and when needed fetches) the model,
// loads its tokenizer and opens its session. Vectors are the model's token outputs pooled as
// the model's settings say (mean over the attended tokens, or the first token) and scaled to unit
// length when it says so. While a returned model is held anywhere in the process, a call for
// the same name (and the same hub options) returns that same model instead of loading another.
// Throws the errors of resolve_model, Tokenizer and OnnxSession; nothing is kept after a
// failure, so the next call tries again.
std::shared_ptr<const EmbeddingModel> load_embedding_model(const std::string& model_name);
std::shared_ptr<const EmbeddingModel> load_embedding_model(const std::string& model_name, const HubOptions& options);

// The runtime's cross-encoder for `model_name`; each (query, text) pair is one input of the
// model and its score is the first logit. Errors as load_embedding_model.
std::shared_ptr<const CrossEncoderModel> load_cross_encoder(const std::string& model_name);
std::shared_ptr<const CrossEncoderModel> load_cross_encoder(const std::string& model_name, const HubOptions& options);

}  // namespace kesto::embedders
