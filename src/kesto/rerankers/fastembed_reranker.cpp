#include "kesto/rerankers/fastembed_reranker.hpp"

#include <algorithm>
#include <numeric>

#include "kesto/core/errors.hpp"
#include "kesto/core/printed.hpp"

namespace kesto::rerankers {

FastEmbedReranker::FastEmbedReranker(std::string model_name, CrossEncoderFactory factory)
    : model_name_(std::move(model_name)), factory_(std::move(factory)) {
  if (!factory_) factory_ = [](const std::string& name) { return embedders::load_cross_encoder(name); };
}

std::shared_ptr<const embedders::CrossEncoderModel> FastEmbedReranker::model() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!model_) {
    auto built = factory_(model_name_);
    if (!built) throw RuntimeError("cross-encoder " + quote(model_name_) + " could not be created");
    model_ = std::move(built);
  }
  return model_;
}

std::vector<Hit> FastEmbedReranker::rerank(const std::string& query, const std::vector<Hit>& hits, int k) {
  if (hits.empty()) return {};
  std::vector<std::string> texts;
  texts.reserve(hits.size());
  for (const Hit& hit : hits) texts.push_back(hit.text());
  const std::vector<double> scores = model()->score(query, texts);
  if (scores.size() != hits.size())
    throw ValueError("cross-encoder returned " + std::to_string(scores.size()) + " scores for " +
                     std::to_string(hits.size()) + " texts");
  std::vector<std::size_t> order(hits.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  const std::size_t keep = k <= 0 ? 0 : std::min(order.size(), static_cast<std::size_t>(k));
  std::vector<Hit> result;
  result.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) result.push_back(hits[order[i]].with_score(scores[order[i]]));
  return result;
}

}  // namespace kesto::rerankers
