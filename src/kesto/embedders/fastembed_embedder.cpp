#include "kesto/embedders/fastembed_embedder.hpp"

#include <algorithm>

#include "kesto/core/errors.hpp"
#include "kesto/core/printed.hpp"

namespace kesto::embedders {

FastEmbedEmbedder::FastEmbedEmbedder(std::string model_name, FastEmbedEmbedderOptions options,
                                     EmbeddingModelFactory factory)
    : model_name_(std::move(model_name)),
      batch_size_(static_cast<std::size_t>(std::max<std::int64_t>(1, options.batch_size))),
      setting_(std::move(options.setting)),
      factory_(std::move(factory)) {
  if (!factory_) factory_ = [](const std::string& name) { return embedders::load_embedding_model(name); };
}

std::shared_ptr<const embedders::EmbeddingModel> FastEmbedEmbedder::model() {
  std::lock_guard<std::mutex> lock(load_mutex_);
  if (!model_) {
    std::shared_ptr<const embedders::EmbeddingModel> loaded;
    try {
      loaded = factory_(model_name_);
    } catch (const ModelFetchError& e) {
      if (setting_.empty() || !e.setting().empty()) throw;
      throw e.chosen_by(setting_);
    }
    if (!loaded) throw RuntimeError("embedding model " + quote(model_name_) + " could not be created");
    model_ = std::move(loaded);
  }
  return model_;
}

std::size_t FastEmbedEmbedder::dimension() {
  std::lock_guard<std::mutex> lock(dimension_mutex_);
  if (!dimension_) {
    auto vectors = model()->embed({"probe"}, std::nullopt);
    if (vectors.empty())
      throw RuntimeError("embedding model " + quote(model_name_) + " yielded no vector for the probe text");
    dimension_ = vectors.front().size();
  }
  return *dimension_;
}

std::vector<Vector> FastEmbedEmbedder::embed(const std::vector<std::string>& texts) {
  return model()->embed(texts, batch_size_);
}

}  // namespace kesto::embedders
