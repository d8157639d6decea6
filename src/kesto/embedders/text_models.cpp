#include "kesto/embedders/text_models.hpp"

#include <algorithm>
#include <cmath>

#include "kesto/core/errors.hpp"
#include "kesto/embedders/onnx_runtime.hpp"
#include "kesto/embedders/tokenizer.hpp"

namespace kesto::embedders {
namespace {

class OnnxEmbeddingModel final : public EmbeddingModel {
 public:
  explicit OnnxEmbeddingModel(const ResolvedModel& resolved)
      : spec_(resolved.spec),
        tokenizer_(Tokenizer::from_file(resolved.tokenizer_file)),
        session_(resolved.model_file) {}

  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts,
                                        std::optional<std::size_t> batch_size) const override {
    const std::size_t step = std::max<std::size_t>(1, batch_size.value_or(kDefaultBatchSize));
    std::vector<std::vector<float>> vectors;
    vectors.reserve(texts.size());
    for (std::size_t from = 0; from < texts.size(); from += step) {
      std::vector<std::string> chunk(texts.begin() + static_cast<std::ptrdiff_t>(from),
                                     texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), from + step)));
      EncodedBatch batch = tokenizer_.encode_batch(chunk, {}, spec_.max_length);
      FloatTensor out = session_.run(batch, spec_.output);
      append_pooled(batch, out, vectors);
    }
    return vectors;
  }

 private:
  void append_pooled(const EncodedBatch& batch, const FloatTensor& out,
                     std::vector<std::vector<float>>& vectors) const {
    if (out.shape.size() == 2) {
      // Already one vector per row (a model with pooling built in).
      auto width = static_cast<std::size_t>(out.shape[1]);
      for (std::size_t r = 0; r < batch.rows; ++r)
        vectors.push_back(finish(std::vector<float>(out.data.begin() + static_cast<std::ptrdiff_t>(r * width),
                                                    out.data.begin() + static_cast<std::ptrdiff_t>((r + 1) * width))));
      return;
    }
    if (out.shape.size() != 3 || static_cast<std::size_t>(out.shape[0]) != batch.rows ||
        static_cast<std::size_t>(out.shape[1]) != batch.width)
      throw RuntimeError("model " + spec_.name + " gave an output of unexpected shape");
    const auto hidden = static_cast<std::size_t>(out.shape[2]);
    for (std::size_t r = 0; r < batch.rows; ++r) {
      std::vector<float> v(hidden, 0.0f);
      const float* row = out.data.data() + r * batch.width * hidden;
      if (spec_.pooling == Pooling::first_token) {
        std::copy(row, row + hidden, v.begin());
      } else {
        // Sums in double so long texts lose nothing to rounding.
        std::vector<double> sum(hidden, 0.0);
        double count = 0;
        for (std::size_t t = 0; t < batch.width; ++t) {
          if (batch.attention_mask[r * batch.width + t] == 0) continue;
          count += 1;
          for (std::size_t h = 0; h < hidden; ++h) sum[h] += row[t * hidden + h];
        }
        count = std::max(count, 1e-9);
        for (std::size_t h = 0; h < hidden; ++h) v[h] = static_cast<float>(sum[h] / count);
      }
      vectors.push_back(finish(std::move(v)));
    }
  }

  std::vector<float> finish(std::vector<float> v) const {
    if (!spec_.normalize) return v;
    double norm = 0;
    for (float x : v) norm += static_cast<double>(x) * x;
    norm = std::max(std::sqrt(norm), 1e-12);
    for (float& x : v) x = static_cast<float>(x / norm);
    return v;
  }

  ModelSpec spec_;
  Tokenizer tokenizer_;
  OnnxSession session_;
};

class OnnxCrossEncoder final : public CrossEncoderModel {
 public:
  explicit OnnxCrossEncoder(const ResolvedModel& resolved)
      : spec_(resolved.spec),
        tokenizer_(Tokenizer::from_file(resolved.tokenizer_file)),
        session_(resolved.model_file) {}

  std::vector<double> score(const std::string& query, const std::vector<std::string>& texts) const override {
    std::vector<double> scores;
    scores.reserve(texts.size());
    for (std::size_t from = 0; from < texts.size(); from += kCrossEncoderBatchSize) {
      std::size_t to = std::min(texts.size(), from + kCrossEncoderBatchSize);
      std::vector<std::string> queries(to - from, query);
      std::vector<std::string> chunk(texts.begin() + static_cast<std::ptrdiff_t>(from),
                                     texts.begin() + static_cast<std::ptrdiff_t>(to));
      EncodedBatch batch = tokenizer_.encode_batch(queries, chunk, spec_.max_length);
      FloatTensor out = session_.run(batch, spec_.output);
      if (out.shape.empty() || static_cast<std::size_t>(out.shape[0]) != batch.rows || out.data.size() < batch.rows)
        throw RuntimeError("model " + spec_.name + " gave an output of unexpected shape");
      const std::size_t per_row = out.data.size() / batch.rows;
      for (std::size_t r = 0; r < batch.rows; ++r) scores.push_back(out.data[r * per_row]);
    }
    return scores;
  }

 private:
  ModelSpec spec_;
  Tokenizer tokenizer_;
  OnnxSession session_;
};

}  // namespace

std::shared_ptr<const EmbeddingModel> load_embedding_model(const std::string& model_name, const HubOptions& options) {
  return std::make_shared<OnnxEmbeddingModel>(resolve_model(model_name, ModelKind::embedding, options));
}

std::shared_ptr<const EmbeddingModel> load_embedding_model(const std::string& model_name) {
  return load_embedding_model(model_name, hub_options_from_environment());
}

std::shared_ptr<const CrossEncoderModel> load_cross_encoder(const std::string& model_name, const HubOptions& options) {
  return std::make_shared<OnnxCrossEncoder>(resolve_model(model_name, ModelKind::cross_encoder, options));
}

std::shared_ptr<const CrossEncoderModel> load_cross_encoder(const std::string& model_name) {
  return load_cross_encoder(model_name, hub_options_from_environment());
}

}  // namespace kesto::embedders
