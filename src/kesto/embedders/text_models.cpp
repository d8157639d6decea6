#include "kesto/embedders/text_models.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "kesto/core/errors.hpp"
#include "kesto/embedders/hf_tokenizer.hpp"
#include "kesto/embedders/onnx_runtime.hpp"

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
      // Encoded on as many threads as the runtime runs the model on: they take turns, so the
      // process keeps at most that many cores busy.
      EncodedBatch batch =
          tokenizer_.encode_batch(chunk, {}, spec_.max_length, PairTruncation::longest_first, runtime_threads());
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
      // A long passage is cut to the model's window; the question stays whole.
      EncodedBatch batch = tokenizer_.encode_batch(queries, chunk, spec_.max_length, PairTruncation::second_only);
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

// Every embedder and reranker of the process that names the same model (from the same hub
// and cache) shares one loaded model while any of them holds it, so the server's many systems
// do not each keep a copy of the weights. Each model has its own lock: loading one model does
// not wait for another.
struct Slot {
  std::mutex mutex;
  std::weak_ptr<const void> model;
};

template <typename Concrete, typename Interface>
std::shared_ptr<const Interface> shared_model(ModelKind kind, const std::string& name, const HubOptions& options) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<Slot>> registry;
  const std::string key = std::to_string(static_cast<int>(kind)) + '\0' + name + '\0' + options.endpoint + '\0' +
                          options.cache_dir.string() + '\0' + options.revision;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto& entry = registry[key];
    if (!entry) entry = std::make_shared<Slot>();
    slot = entry;
  }
  std::lock_guard<std::mutex> lock(slot->mutex);
  if (auto held =
          std::static_pointer_cast<const Interface>(std::static_pointer_cast<const Concrete>(slot->model.lock())))
    return held;
  auto loaded = std::make_shared<const Concrete>(resolve_model(name, kind, options));
  slot->model = std::static_pointer_cast<const void>(loaded);
  return loaded;
}

}  // namespace

std::shared_ptr<const EmbeddingModel> load_embedding_model(const std::string& model_name, const HubOptions& options) {
  return shared_model<OnnxEmbeddingModel, EmbeddingModel>(ModelKind::embedding, model_name, options);
}

std::shared_ptr<const EmbeddingModel> load_embedding_model(const std::string& model_name) {
  return load_embedding_model(model_name, hub_options_from_environment());
}

std::shared_ptr<const CrossEncoderModel> load_cross_encoder(const std::string& model_name, const HubOptions& options) {
  return shared_model<OnnxCrossEncoder, CrossEncoderModel>(ModelKind::cross_encoder, model_name, options);
}

std::shared_ptr<const CrossEncoderModel> load_cross_encoder(const std::string& model_name) {
  return load_cross_encoder(model_name, hub_options_from_environment());
}

}  // namespace kesto::embedders
