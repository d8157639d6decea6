#pragma once

// Runs here on ONNX Runtime (embedders/onnx_runtime.hpp), not on the fastembed library.
// FastEmbedReranker: the second stage of retrieval. It scores every candidate hit's text
// against the question with a cross-encoder run locally (see embedders/text_models.hpp) and
// returns the best k hits in the new order, carrying the new scores.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kesto/core/protocols.hpp"
#include "kesto/embedders/text_models.hpp"

namespace kesto::rerankers {

inline constexpr const char* kDefaultRerankModel = "jinaai/jina-reranker-v2-base-multilingual";

// Creates the runtime cross-encoder for a model name; the default loads it with
// embedders::load_cross_encoder (fetching a public model into the cache on first use).
using CrossEncoderFactory = std::function<std::shared_ptr<const embedders::CrossEncoderModel>(const std::string&)>;

class FastEmbedReranker final : public Reranker {
 public:
  // Loads nothing. `factory` replaces the runtime (tests). `setting` is the setting that chose
  // the model, named by the error of a model that cannot be fetched.
  explicit FastEmbedReranker(std::string model_name = kDefaultRerankModel, CrossEncoderFactory factory = {},
                             std::string setting = "KESTO_RERANK_MODEL");

  const std::string& model_name() const { return model_name_; }

  // The loaded cross-encoder; the first call builds it (the warm-up thread calls this). A
  // failed build throws the runtime's error and stores nothing, so the next call tries again.
  // Concurrent first calls build once; the others wait.
  std::shared_ptr<const embedders::CrossEncoderModel> model();

  // No hits: an empty list, without touching the model. Otherwise all hit texts are scored
  // against `query` in one call, the hits ordered by score from highest to lowest (equal
  // scores keep their incoming order), and copies of the first k returned with the
  // cross-encoder's score (k of 0 or below: none). The given hits are not changed.
  // A model that cannot be loaded fails no query: the failure is logged once as a warning,
  // and this call and every later one return copies of the first k hits in their incoming
  // order with their own scores; after a failed build (the warm-up's too) rerank does not
  // build again, model() does. Throws the runtime's error when a
  // run fails, and ValueError when it returns another number of scores than texts.
  // Safe to call from several threads at once.
  std::vector<Hit> rerank(const std::string& query, const std::vector<Hit>& hits, int k) override;

  // The model is loaded or can be (building it unless a build failed before); a model that
  // cannot be had is warned about once, as by rerank.
  bool usable() override { return usable_model() != nullptr; }

 private:
  // The loaded model, building it unless a build failed before; no model (after one warning)
  // when it cannot be had.
  std::shared_ptr<const embedders::CrossEncoderModel> usable_model();

  std::string model_name_;
  CrossEncoderFactory factory_;
  std::string setting_;
  std::mutex mutex_;
  std::shared_ptr<const embedders::CrossEncoderModel> model_;
  std::optional<std::string> failure_;  // of the last build, while no model is loaded
  bool warned_ = false;
};

}  // namespace kesto::rerankers
