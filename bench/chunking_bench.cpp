// Token counting and chunking over a 10 MB corpus of mixed documents: Markdown prose, source
// code of the seven code languages, CJK text and text with emoji.
//
//   chunking_bench                              runs the benchmarks
//   chunking_bench --write-corpus=<file>        writes the corpus as JSON lines
//                                               ({"id", "language", "text"}) and exits, so that
//                                               the reference encoder can be timed on the same
//                                               texts (bench/chunking_reference.js)

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "kesto/chunking/bpe_tokenizer.hpp"
#include "kesto/chunking/chunking.hpp"
#include "kesto/core/json.hpp"

namespace {

using kesto::Document;

constexpr std::size_t kCorpusBytes = 10 * 1000 * 1000;

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  std::size_t below(std::size_t n) { return next() % n; }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

const char* const kWords[] = {
    "the",     "system",   "stores",    "chunks",     "of",          "documents", "and",     "answers",
    "queries", "with",     "citations", "retrieval",  "pipeline",    "embedding", "vector",  "index",
    "a",       "to",       "is",        "for",        "collection",  "metadata",  "filter",  "project",
    "agent",   "memory",   "bug",       "fix",        "release",     "version",   "2.0",     "42",
    "MCP",     "server",   "token",     "boundary",   "overlap",     "heading",   "section", "paragraph",
    "update",  "deployed", "failure",   "workaround", "performance", "latency",   "p95",     "configuration",
    "user's",  "it's",     "don't",     "we'll",      "(optional)",  "e.g.",      "i.e.",    "—",
};

const char* const kCjk[] = {"日本語", "の",   "テキスト", "を",     "分割",   "します",  "。",
                            "東京",   "は",   "晴れ",     "です",   "中文",   "文本",    "包含",
                            "标点",   "符号", "，",       "한국어", "텍스트", "있습니다"};

const char* const kEmoji[] = {"😀", "👍🏽", "🚀", "✨", "🇫🇮", "👨‍👩‍👧‍👦", "🔥", "✅"};

std::string sentence(Random& r) {
  std::string s;
  std::size_t n = 6 + r.below(14);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += r.pick(kWords);
  }
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s + (r.below(5) == 0 ? "? " : ". ");
}

std::string prose(Random& r) {
  std::string s = "# Work item " + std::to_string(r.below(100000)) + "\n\n";
  std::size_t sections = 2 + r.below(6);
  for (std::size_t k = 0; k < sections; ++k) {
    s += std::string(k % 3 == 2 ? "### " : "## ") + sentence(r) + "\n\n";
    std::size_t paragraphs = 1 + r.below(5);
    for (std::size_t p = 0; p < paragraphs; ++p) {
      std::size_t sentences = 2 + r.below(8);
      for (std::size_t i = 0; i < sentences; ++i) s += sentence(r);
      s += "\n\n";
      if (r.below(4) == 0) {
        for (int i = 0; i < 3; ++i) s += "- " + sentence(r) + "\n";
        s += "\n";
      }
    }
  }
  return s;
}

std::string cjk(Random& r) {
  std::string s = "## 概要\n\n";
  std::size_t n = 400 + r.below(1500);
  for (std::size_t i = 0; i < n; ++i) {
    s += r.pick(kCjk);
    if (r.below(40) == 0) s += "\n\n";
    if (r.below(25) == 0) s += r.pick(kEmoji);
  }
  return s;
}

std::string emoji_notes(Random& r) {
  std::string s;
  std::size_t n = 30 + r.below(120);
  for (std::size_t i = 0; i < n; ++i) {
    s += r.pick(kEmoji) + std::string(" ") + sentence(r) + r.pick(kEmoji) + "\r\n";
  }
  return s;
}

std::string name(Random& r, const char* prefix) {
  return prefix + std::to_string(r.below(10000));
}

std::string code(Random& r, const std::string& language) {
  std::string s;
  std::size_t units = 4 + r.below(20);
  for (std::size_t u = 0; u < units; ++u) {
    std::string f = name(r, "compute_");
    std::string v = name(r, "value");
    if (language == "python") {
      s += "def " + f + "(" + v + ", factor=2):\n    \"\"\"" + sentence(r) +
           "\"\"\"\n    total = 0\n    for item in range(" + v +
           "):\n        if item % factor == 0:\n            total += item * " + std::to_string(r.below(99)) +
           "\n    return total\n\n\n";
    } else if (language == "csharp") {
      s += "public class " + name(r, "Service") + "\n{\n    private readonly int _" + v + ";\n\n    public int " + f +
           "(int input)\n    {\n        if (input > _" + v +
           ")\n        {\n            return input * 2;\n        }\n        return _" + v + " - input; // " +
           sentence(r) + "\n    }\n}\n\n";
    } else if (language == "typescript") {
      s += "export class " + name(r, "Store") + " {\n  private items: Map<string, number> = new Map();\n\n  " + f +
           "(key: string): number {\n    const " + v + " = this.items.get(key) ?? 0;\n    return " + v + " * 2; // " +
           sentence(r) + "\n  }\n}\n\n";
    } else if (language == "javascript") {
      s += "function " + f + "(" + v + ") {\n  const result = [];\n  for (let i = 0; i < " + v +
           ".length; i++) {\n    if (" + v + "[i] !== undefined) result.push(" + v +
           "[i] * 3);\n  }\n  return result; // " + sentence(r) + "\n}\n\n";
    } else if (language == "java") {
      s += "public class " + name(r, "Handler") + " {\n    private final int " + v + ";\n\n    public int " + f +
           "(int input) {\n        if (input > " + v +
           ") {\n            return input * 2;\n        }\n        return " + v + " - input; // " + sentence(r) +
           "\n    }\n}\n\n";
    } else if (language == "cobol") {
      s += "       IDENTIFICATION DIVISION.\n       PROGRAM-ID. " + name(r, "PROG") +
           ".\n       DATA DIVISION.\n       WORKING-STORAGE SECTION.\n       01 WS-" + v +
           " PIC 9(5) VALUE 0.\n       PROCEDURE DIVISION.\n           ADD 1 TO WS-" + v + ".\n           DISPLAY WS-" +
           v + ".\n           STOP RUN.\n";
    } else {
      s += "<div class=\"" + v + "\">\n  <h2>" + sentence(r) + "</h2>\n  <p>" + sentence(r) + sentence(r) +
           "</p>\n  <ul><li>" + sentence(r) + "</li><li>" + sentence(r) + "</li></ul>\n</div>\n";
    }
  }
  return s;
}

const std::vector<Document>& corpus() {
  static const std::vector<Document> documents = [] {
    const char* const languages[] = {"csharp", "typescript", "javascript", "python", "java", "cobol", "html"};
    std::vector<Document> out;
    Random r(20261226);
    std::size_t bytes = 0;
    while (bytes < kCorpusBytes) {
      std::size_t kind = r.below(10);
      kesto::Metadata meta = kesto::empty_metadata();
      std::string text;
      if (kind < 4) {
        text = prose(r);
      } else if (kind < 8) {
        std::string language = r.pick(languages);
        meta["language"] = language;
        text = code(r, language);
      } else if (kind == 8) {
        text = cjk(r);
      } else {
        text = emoji_notes(r);
      }
      bytes += text.size();
      out.emplace_back("doc-" + std::to_string(out.size()), std::move(text), std::move(meta));
    }
    return out;
  }();
  return documents;
}

std::size_t corpus_bytes() {
  std::size_t total = 0;
  for (const auto& d : corpus()) total += d.text().size();
  return total;
}

void BM_CountTokens(benchmark::State& state) {
  auto encoding = kesto::chunking::BytePairEncoding::cl100k_base();
  const auto& docs = corpus();
  std::size_t tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    for (const auto& d : docs) tokens += encoding->count(d.text());
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes()));
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["tokens_per_second"] =
      benchmark::Counter(static_cast<double>(tokens * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CountTokens)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_EncodeTokens(benchmark::State& state) {
  auto encoding = kesto::chunking::BytePairEncoding::cl100k_base();
  const auto& docs = corpus();
  std::size_t tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    for (const auto& d : docs) tokens += encoding->encode(d.text()).size();
    benchmark::DoNotOptimize(tokens);
  }
  state.counters["tokens_per_second"] =
      benchmark::Counter(static_cast<double>(tokens * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeTokens)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// One document per call, as the ingest pipeline chunks.
void BM_ChunkDocuments(benchmark::State& state) {
  const auto& docs = corpus();
  const kesto::chunking::ChunkSizes sizes{.chunk_size = 512, .chunk_overlap = 64};
  std::size_t chunks = 0;
  for (auto _ : state) {
    chunks = 0;
    for (const auto& d : docs) chunks += kesto::chunking::chunk_documents({d}, sizes).size();
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes()));
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["chunks_per_second"] =
      benchmark::Counter(static_cast<double>(chunks * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkDocuments)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

int write_corpus(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::cerr << "cannot write " << path << "\n";
    return 1;
  }
  for (const auto& d : corpus()) {
    kesto::Value line = kesto::Value::object();
    line["id"] = d.id();
    line["language"] = d.metadata().value("language", "");
    line["text"] = d.text();
    out << line.dump() << "\n";
  }
  out.close();
  if (!out) {
    std::cerr << "cannot write " << path << "\n";
    return 1;
  }
  std::cout << "wrote " << corpus().size() << " documents, " << corpus_bytes() << " bytes, to " << path << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string flag = "--write-corpus=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], flag.c_str(), flag.size()) == 0) return write_corpus(argv[i] + flag.size());
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
