#pragma once

// Runs here on ONNX Runtime (onnx_runtime.hpp), not on the fastembed library.
// FastEmbedEmbedder: the system's Embedder, turning texts into vectors with a text-embedding
// model run locally (see text_models.hpp). The model is loaded on first use, and the width of
// its vectors is learnt once from the embedding of a probe text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kesto/core/protocols.hpp"
#include "kesto/embedders/text_models.hpp"

namespace kesto::embedders {

inline constexpr const char* kDefaultEmbedModel = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2";

struct FastEmbedEmbedderOptions {
  std::int64_t batch_size = 64;  // texts per batch; values below 1 count as 1
  // The setting that chose the model, named by the error of a model that cannot be fetched.
  std::string setting = "KESTO_EMBED_MODEL";
};

// Creates the runtime model for a model name; the default loads it with
// embedders::load_embedding_model (fetching a public model into the cache on first use).
using EmbeddingModelFactory = std::function<std::shared_ptr<const embedders::EmbeddingModel>(const std::string&)>;

class FastEmbedEmbedder final : public Embedder {
 public:
  // Keeps the name unchanged, without any test, and the batch size raised to at least 1.
  // Loads nothing and touches no file and no network. `factory` replaces the runtime (tests).
  explicit FastEmbedEmbedder(std::string model_name = kDefaultEmbedModel, FastEmbedEmbedderOptions options = {},
                             EmbeddingModelFactory factory = {});

  // The name given to the constructor; never loads the model.
  const std::string& model_name() const { return model_name_; }
  std::size_t batch_size() const { return batch_size_; }

  // The width of the model's vectors: on the first call, the length of the first vector the
  // model yields for the one text "probe" (embedded without a batch size), then held. Loads
  // the model when needed. Throws the runtime's error when the model cannot be loaded (nothing
  // is held, so the next call tries again; a ModelFetchError names the setting of the options) and RuntimeError when
  // the model yields no vector for the probe (no width is held).
  std::size_t dimension() override;

  // One vector per text, in input order, each a plain list of floats; the model embeds
  // `batch_size` texts at a time. An empty list is handed to the model as well. Loads the
  // model when needed; any error reaches the caller and no partial result is returned.
  std::vector<Vector> embed(const std::vector<std::string>& texts) override;

  // Thread safety: all members may be called from several threads at once; the first use
  // loads the model once while the other callers wait for it.

 private:
  std::shared_ptr<const embedders::EmbeddingModel> model();

  std::string model_name_;
  std::size_t batch_size_;
  std::string setting_;
  EmbeddingModelFactory factory_;
  std::mutex load_mutex_;
  std::shared_ptr<const embedders::EmbeddingModel> model_;
  std::mutex dimension_mutex_;
  std::optional<std::size_t> dimension_;
};

}  // namespace kesto::embedders
