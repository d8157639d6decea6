#include "kesto/rerankers/fastembed_reranker.hpp"

#include <algorithm>
#include <numeric>

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"

namespace kesto::rerankers {

namespace {

Logger logger() {
  return get_logger("kesto.rerankers.fastembed_reranker");
}

std::vector<Hit> first_k(const std::vector<Hit>& hits, int k) {
  const std::size_t keep = k <= 0 ? 0 : std::min(hits.size(), static_cast<std::size_t>(k));
  return std::vector<Hit>(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep));
}

}  // namespace

FastEmbedReranker::FastEmbedReranker(std::string model_name, CrossEncoderFactory factory, std::string setting)
    : model_name_(std::move(model_name)), factory_(std::move(factory)), setting_(std::move(setting)) {
  if (!factory_) factory_ = [](const std::string& name) { return embedders::load_cross_encoder(name); };
}

std::shared_ptr<const embedders::CrossEncoderModel> FastEmbedReranker::model() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (model_) return model_;
  try {
    std::shared_ptr<const embedders::CrossEncoderModel> built;
    try {
      built = factory_(model_name_);
    } catch (const embedders::ModelFetchError& e) {
      if (setting_.empty() || !e.setting().empty()) throw;
      throw e.chosen_by(setting_);
    }
    if (!built) throw RuntimeError("cross-encoder " + quote(model_name_) + " could not be created");
    model_ = std::move(built);
    failure_.reset();
  } catch (const std::exception& e) {
    failure_ = e.what();
    throw;
  }
  return model_;
}

std::shared_ptr<const embedders::CrossEncoderModel> FastEmbedReranker::usable_model() {
  bool failed_before = false;
  {
    // Waits for a build under way (the warm-up's), so its outcome decides.
    std::lock_guard<std::mutex> lock(mutex_);
    if (model_) return model_;
    failed_before = failure_.has_value();
  }
  if (!failed_before) {
    try {
      return model();
    } catch (const std::exception&) {
      // model() kept the failure for the warning below.
    }
  }
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (model_) return model_;
    if (warned_) return nullptr;
    warned_ = true;
    failure = failure_.value_or("no reason given");
  }
  logger().warning("reranker %s could not be loaded; hits keep their retrieved order: %s", quote(model_name_), failure);
  return nullptr;
}

std::vector<Hit> FastEmbedReranker::rerank(const std::string& query, const std::vector<Hit>& hits, int k) {
  if (hits.empty()) return {};
  const std::shared_ptr<const embedders::CrossEncoderModel> loaded = usable_model();
  if (!loaded) return first_k(hits, k);
  std::vector<std::string> texts;
  texts.reserve(hits.size());
  for (const Hit& hit : hits) texts.push_back(hit.text());
  const std::vector<double> scores = loaded->score(query, texts);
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
