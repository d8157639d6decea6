#include "kesto/pipelines/query_expansion.hpp"

#include <sentencepiece_processor.h>

#include <atomic>
#include <map>

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"

namespace kesto::pipelines {

namespace {

Logger logger() {
  return get_logger("kesto.query_expansion");
}

// The process-wide expansion cache, keyed by (query, model name). Bounded: when full, it is
// emptied and refilled, which keeps memory flat for a long-running server.
class ExpansionCache {
 public:
  static constexpr std::size_t kMaxEntries = 50000;

  bool find(const std::string& query, const std::string& model, std::string& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find({query, model});
    if (it == entries_.end()) return false;
    out = it->second;
    return true;
  }
  void store(const std::string& query, const std::string& model, const std::string& expansion) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[{query, model}] = expansion;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

ExpansionCache& cache() {
  static ExpansionCache* instance = new ExpansionCache();
  return *instance;
}

std::filesystem::path find_sp(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(dir / name, ec))) return dir / name;
  }
  throw FileNotFoundError("SentencePiece model not found in " + dir.string() + " (tried: " + repr_list(names) + ")");
}

std::unique_ptr<sentencepiece::SentencePieceProcessor> load_sp(const std::filesystem::path& file) {
  auto sp = std::make_unique<sentencepiece::SentencePieceProcessor>();
  auto status = sp->Load(file.string());
  if (!status.ok()) throw RuntimeError("cannot load SentencePiece model " + file.string() + ": " + status.ToString());
  return sp;
}

}  // namespace

std::future<std::string> QueryExpander::expand(const std::string& query) {
  return std::async(std::launch::async, [this, query] { return expand_sync(query); });
}

TranslatorFactory default_translator_factory() {
  return [](const std::string&) -> std::unique_ptr<Translator> {
    throw ImportError(
        "LocalCTranslate2Expander requires: a CTranslate2 translation runtime and SentencePiece (this build has "
        "SentencePiece but no translation runtime)");
  };
}

struct LocalCTranslate2Expander::Loaded {
  std::unique_ptr<Translator> translator;
  std::unique_ptr<sentencepiece::SentencePieceProcessor> sp_source;
  std::unique_ptr<sentencepiece::SentencePieceProcessor> sp_target;
};

LocalCTranslate2Expander::LocalCTranslate2Expander(std::filesystem::path model_dir, TranslatorFactory factory)
    : model_dir_(std::move(model_dir)), factory_(std::move(factory)) {}

LocalCTranslate2Expander::~LocalCTranslate2Expander() = default;

void LocalCTranslate2Expander::load() {
  if (loaded_) return;
  static const std::vector<std::string> source_names{"source.spm", "tokenizer.model", "vocab.spm"};
  auto loaded = std::make_shared<Loaded>();
  try {
    loaded->translator = factory_(model_dir_.string());
  } catch (const ImportError&) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      logger().warning("query expansion unavailable: no translation runtime in this build \u2014 continuing.");
    }
    throw;
  }
  loaded->sp_source = load_sp(find_sp(model_dir_, source_names));
  std::filesystem::path target;
  try {
    target = find_sp(model_dir_, {"target.spm"});
  } catch (const FileNotFoundError&) {
    target = find_sp(model_dir_, source_names);
  }
  loaded->sp_target = load_sp(target);
  // Only a complete load counts, so a half-loaded model is never used and the next
  // expansion tries again.
  loaded_ = std::move(loaded);
}

std::string LocalCTranslate2Expander::translate(const std::string& text) {
  std::shared_ptr<Loaded> loaded;
  {
    std::lock_guard<std::mutex> lock(load_mutex_);
    load();
    loaded = loaded_;
  }
  std::vector<std::string> pieces;
  auto status = loaded->sp_source->Encode(text, &pieces);
  if (!status.ok()) throw RuntimeError("SentencePiece encode failed: " + status.ToString());
  std::vector<std::string> translated = loaded->translator->translate(pieces);
  std::string joined;
  status = loaded->sp_target->Decode(translated, &joined);
  if (!status.ok()) throw RuntimeError("SentencePiece decode failed: " + status.ToString());
  return filter_expansion_words(joined);
}

std::string LocalCTranslate2Expander::expand_sync(const std::string& query) {
  std::string cached;
  if (cache().find(query, model_name(), cached)) return cached;
  std::string expansion;
  try {
    expansion = translate(query);
  } catch (const std::exception& e) {
    logger().debug("LocalCTranslate2Expander: %s", e.what());
    return "";
  }
  cache().store(query, model_name(), expansion);
  return expansion;
}

std::string filter_expansion_words(const std::string& translation) {
  std::vector<std::string> kept;
  std::u32string word;
  auto finish_word = [&] {
    if (word.empty()) return;
    bool letters_only = true;
    for (char32_t c : word) letters_only = letters_only && text::is_alpha(c);
    if (letters_only && kept.size() < 8) kept.push_back(text::lower(text::encode(word)));
    word.clear();
  };
  for (char32_t c : text::decode(translation)) {
    if (text::is_space(c)) {
      finish_word();
    } else {
      word.push_back(c);
    }
  }
  finish_word();
  return text::join(kept, " ");
}

std::unique_ptr<QueryExpander> build_expander(const Settings* settings, TranslatorFactory factory) {
  std::string path = settings ? settings->query_expansion_local_path : "";
  if (!path.empty()) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::status(path, ec))) {
      logger().debug("query_expansion: LocalCTranslate2Expander (%s)", path);
      return std::make_unique<LocalCTranslate2Expander>(path, std::move(factory));
    }
    logger().warning("query_expansion: local model path %r does not exist \u2014 NoOp", path);
    return std::make_unique<NoOpExpander>();
  }
  logger().debug("query_expansion: no local path configured \u2014 NoOp");
  return std::make_unique<NoOpExpander>();
}

void clear_expansion_cache() {
  cache().clear();
}

}  // namespace kesto::pipelines
