#pragma once

// Cross-lingual query expansion: a short question in any language becomes at most eight
// lower-case words of its English translation, which the retrieval pipeline adds to the text of
// its full-text search. Only local models are used.
//
// The translation runtime sits behind the small Translator interface; this build ships no such
// runtime, so a local expander without an injected translator factory yields no expansion (a
// warning once per process, a debug line per attempt). SentencePiece cuts and joins the pieces.

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kesto/core/config.hpp"

namespace kesto::pipelines {

class QueryExpander {
 public:
  virtual ~QueryExpander() = default;
  // The model behind the expander; part of the expansion cache key.
  virtual std::string model_name() const = 0;
  // The expansion (zero to eight lower-case letter-only words joined by single spaces),
  // computed on the caller's thread. Never fails.
  virtual std::string expand_sync(const std::string& query) = 0;
  // The same on a worker thread.
  virtual std::future<std::string> expand(const std::string& query);
};

class NoOpExpander : public QueryExpander {
 public:
  std::string model_name() const override { return "noop"; }
  std::string expand_sync(const std::string&) override { return ""; }
};

// A machine-translation model loaded from a directory: translates one sentence given as
// SentencePiece pieces and returns the pieces of its first hypothesis.
class Translator {
 public:
  virtual ~Translator() = default;
  virtual std::vector<std::string> translate(const std::vector<std::string>& pieces) = 0;
};

// Creates a translator over a model directory (device "cpu", one inter-operation thread).
// Throws ImportError when no runtime is available, or the runtime's error for a bad directory.
using TranslatorFactory = std::function<std::unique_ptr<Translator>(const std::string& model_dir)>;

// The factory of this build: no translation runtime, so it always throws ImportError.
TranslatorFactory default_translator_factory();

class LocalCTranslate2Expander : public QueryExpander {
 public:
  // Loads nothing and checks nothing.
  explicit LocalCTranslate2Expander(std::filesystem::path model_dir,
                                    TranslatorFactory factory = default_translator_factory());
  ~LocalCTranslate2Expander() override;

  std::string model_name() const override { return "local/opus-mt-mul-en"; }
  // Answers from the process-wide cache, else translates (loading the model on first use) and
  // caches the result. Any failure gives the empty text, is logged at debug and is not cached.
  // Thread safe.
  std::string expand_sync(const std::string& query) override;

  const std::filesystem::path& model_dir() const { return model_dir_; }

 private:
  struct Loaded;
  void load();
  std::string translate(const std::string& text);

  std::filesystem::path model_dir_;
  TranslatorFactory factory_;
  std::mutex load_mutex_;
  std::shared_ptr<Loaded> loaded_;  // set only when every handle is in place
};

// The words of a translation that the full-text side may use: words made only of letters,
// lower-cased, the first eight, joined by single spaces.
std::string filter_expansion_words(const std::string& translation);

// A local expander when `query_expansion_local_path` names an existing entry, else a no-op
// expander (with a warning when the path is set but missing). Never loads the model.
std::unique_ptr<QueryExpander> build_expander(const Settings* settings,
                                              TranslatorFactory factory = default_translator_factory());

// Empties the process-wide expansion cache. For tests.
void clear_expansion_cache();

}  // namespace kesto::pipelines
