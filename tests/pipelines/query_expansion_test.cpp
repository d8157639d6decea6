#include <gtest/gtest.h>
#include <sentencepiece_trainer.h>

#include <atomic>

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/pipelines/query_expansion.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Trains a tiny SentencePiece model once per process and returns its file.
const stdfs::path& tiny_sp_model() {
  static TempDir dir;
  static const stdfs::path model = [] {
    stdfs::path corpus = dir / "corpus.txt";
    std::string text;
    for (int i = 0; i < 30; ++i) {
      text += "hello world the cat sat on the mat results login failure anmeldefehler error\n";
      text += "Hallo Welt die Katze sitzt auf der Matte Ergebnisse 2024 Login Failure In!\n";
    }
    write_file(corpus, text);
    auto status = sentencepiece::SentencePieceTrainer::Train("--input=" + corpus.string() +
                                                             " --model_prefix=" + (dir / "sp").string() +
                                                             " --vocab_size=60 --model_type=char --minloglevel=2");
    if (!status.ok()) throw std::runtime_error(status.ToString());
    return dir / "sp.model";
  }();
  return model;
}

// A translator that answers with fixed target text, cut into the pieces of the character model
// ("\u2581" marks a word start).
class FixedTranslator : public pipelines::Translator {
 public:
  FixedTranslator(std::string output, std::atomic<int>* calls) : output_(std::move(output)), calls_(calls) {}
  std::vector<std::string> translate(const std::vector<std::string>& pieces) override {
    ++*calls_;
    if (pieces.empty()) throw RuntimeError("no pieces");
    std::vector<std::string> out{"\xe2\x96\x81"};
    for (char c : output_) out.push_back(c == ' ' ? "\xe2\x96\x81" : std::string(1, c));
    return out;
  }

 private:
  std::string output_;
  std::atomic<int>* calls_;
};

class ExpanderTest : public ::testing::Test {
 protected:
  void SetUp() override { pipelines::clear_expansion_cache(); }
  TempDir model;
  std::atomic<int> calls{0};

  pipelines::TranslatorFactory answering(const std::string& output) {
    return [this, output](const std::string&) { return std::make_unique<FixedTranslator>(output, &calls); };
  }
  void add_sp(const std::string& name) { stdfs::copy_file(tiny_sp_model(), model / name); }
};

TEST(ExpansionWords, KeepsLetterOnlyWordsLowerCasedFirstEight) {
  EXPECT_EQ(pipelines::filter_expansion_words("Hello, world! 2024 results"), "results");
  EXPECT_EQ(pipelines::filter_expansion_words("one two three four five six seven eight nine ten eleven"),
            "one two three four five six seven eight");
  EXPECT_EQ(pipelines::filter_expansion_words("The the cat"), "the the cat");
  EXPECT_EQ(pipelines::filter_expansion_words("  Caf\xc3\xa9   \xc3\x9c"
                                              "BER  "),
            "caf\xc3\xa9 \xc3\xbc"
            "ber");
  EXPECT_EQ(pipelines::filter_expansion_words("don't well-known e\xcc\x81"), "");  // apostrophe, hyphen, combining mark
  EXPECT_EQ(pipelines::filter_expansion_words(""), "");
}

TEST_F(ExpanderTest, TranslatesOnceThenAnswersFromTheCache) {
  add_sp("vocab.spm");
  pipelines::LocalCTranslate2Expander expander(model.path(), answering("Login failure in 2024"));
  EXPECT_EQ(expander.model_name(), "local/opus-mt-mul-en");

  EXPECT_EQ(expander.expand_sync("Anmeldefehler"), "login failure in");
  EXPECT_EQ(expander.expand_sync("Anmeldefehler"), "login failure in");
  EXPECT_EQ(calls.load(), 1);
  expander.expand_sync("anmeldefehler");  // another key: case matters
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(expander.expand("Anmeldefehler").get(), "login failure in");
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(ExpanderTest, EmptyExpansionIsCachedToo) {
  add_sp("source.spm");
  pipelines::LocalCTranslate2Expander expander(model.path(), answering("2024 !!"));
  EXPECT_EQ(expander.expand_sync("q"), "");
  EXPECT_EQ(expander.expand_sync("q"), "");
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ExpanderTest, MissingRuntimeGivesNoExpansionAndRetries) {
  add_sp("source.spm");
  LogCapture capture;
  pipelines::LocalCTranslate2Expander expander(model.path());  // this build's factory: no runtime
  EXPECT_EQ(expander.expand_sync("q"), "");
  EXPECT_EQ(expander.expand_sync("q"), "");
  auto records = capture.from("kesto.query_expansion");
  int debug_lines = 0;
  for (const auto& r : records) {
    if (r.level == LogLevel::debug) {
      ++debug_lines;
      EXPECT_EQ(r.message.rfind("LocalCTranslate2Expander: LocalCTranslate2Expander requires: ", 0), 0u) << r.message;
    }
  }
  EXPECT_EQ(debug_lines, 2);  // not cached: every attempt tries again
}

TEST_F(ExpanderTest, NoSentencePieceFileNeverHalfLoads) {
  LogCapture capture;
  pipelines::LocalCTranslate2Expander expander(model.path(), answering("results"));
  EXPECT_EQ(expander.expand_sync("q"), "");
  EXPECT_TRUE(capture.contains("SentencePiece model not found in " + model.path().string() +
                               " (tried: ['source.spm', 'tokenizer.model', 'vocab.spm'])"));
  // Once the file appears the next expansion loads fully and works.
  add_sp("tokenizer.model");
  EXPECT_EQ(expander.expand_sync("q"), "results");
}

TEST_F(ExpanderTest, SourceAndTargetFilesAreChosenByName) {
  add_sp("tokenizer.model");
  write_file(model / "target.spm", "not a model");
  pipelines::LocalCTranslate2Expander expander(model.path(), answering("results"));
  LogCapture capture;
  EXPECT_EQ(expander.expand_sync("q"), "");  // target.spm is used for the target side, and it is broken
  EXPECT_TRUE(capture.contains("target.spm"));
  stdfs::remove(model / "target.spm");
  add_sp("target.spm");
  EXPECT_EQ(expander.expand_sync("q"), "results");
}

TEST(BuildExpander, ChoosesFromTheLocalPath) {
  TempDir dir;
  LogCapture capture;
  EXPECT_EQ(pipelines::build_expander(nullptr)->model_name(), "noop");
  Settings settings;
  EXPECT_EQ(pipelines::build_expander(&settings)->model_name(), "noop");
  EXPECT_TRUE(capture.contains("query_expansion: no local path configured \u2014 NoOp"));
  settings.query_expansion_local_path = (dir / "missing").string();
  EXPECT_EQ(pipelines::build_expander(&settings)->model_name(), "noop");
  EXPECT_TRUE(capture.contains("query_expansion: local model path '" + (dir / "missing").string() +
                               "' does not exist \u2014 NoOp"));
  settings.query_expansion_local_path = "~/surely-not-there-kesto";
  EXPECT_EQ(pipelines::build_expander(&settings)->model_name(), "noop");  // "~" is not expanded
  settings.query_expansion_local_path = dir.path().string();
  EXPECT_EQ(pipelines::build_expander(&settings)->model_name(), "local/opus-mt-mul-en");
  EXPECT_TRUE(capture.contains("query_expansion: LocalCTranslate2Expander (" + dir.path().string() + ")"));
}

TEST(NoOpExpander, NeverExpands) {
  pipelines::NoOpExpander noop;
  EXPECT_EQ(noop.expand_sync("hello world"), "");
  EXPECT_EQ(noop.expand("hello world").get(), "");
}

}  // namespace
}  // namespace kesto
