#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kesto/chunking/chunking.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/resources.hpp"
#include "support/test_support.hpp"

using kesto::Chunk;
using kesto::Document;
using kesto::Metadata;
using kesto::Value;
using kesto::chunking::ChunkSizes;
using kesto::chunking::count_tokens;
using kesto::chunking::Language;
using Pieces = std::vector<std::string>;

namespace {

Metadata labelled(const Value& language) {
  Metadata m = kesto::empty_metadata();
  m["language"] = language;
  return m;
}

Pieces texts_of(const std::vector<Chunk>& chunks) {
  Pieces out;
  for (const auto& c : chunks) out.push_back(c.text());
  return out;
}

std::string strip_lines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  std::size_t start = s.find_first_not_of(" \n");
  return start == std::string::npos ? "" : s.substr(start);
}

// Blocks joined by line feeds, cut with a size that holds any one block but no two, so the
// pieces are exactly the blocks when the splitter cuts at the blocks' first line.
struct Blocks {
  std::string text;
  Pieces expected;
  long long size = 0;
};

Blocks blocks(const Pieces& parts) {
  Blocks b;
  std::size_t largest = 0;
  std::size_t smallest = SIZE_MAX;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A blank line after the block's first line is where the prose splitter would cut first.
    std::string part = strip_lines(parts[i]);
    part.insert(part.find('\n'), "\n");
    std::string slice = i == 0 ? part : "\n" + part;
    b.text += slice;
    largest = std::max(largest, count_tokens(slice));
    smallest = std::min(smallest, count_tokens(slice));
    b.expected.push_back(strip_lines(part));
  }
  b.size = static_cast<long long>(largest) + 1;
  EXPECT_GT(2 * smallest, largest + 1) << "blocks too unequal for the test";
  return b;
}

}  // namespace

TEST(ChunkId, ZeroFillsToAtLeastFourDigits) {
  struct Case {
    std::size_t index;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{{0, "d::chunk-0000"},
                                         {7, "d::chunk-0007"},
                                         {123, "d::chunk-0123"},
                                         {9999, "d::chunk-9999"},
                                         {10000, "d::chunk-10000"},
                                         {1234567, "d::chunk-1234567"}}) {
    EXPECT_EQ(kesto::chunking::chunk_id("d", c.index), c.expected);
  }
  EXPECT_EQ(kesto::chunking::chunk_id("specs/a.md", 1), "specs/a.md::chunk-0001");
}

TEST(ChunkDocuments, LanguageLabelPicksTheSplitter) {
  // Code whose pieces differ between the Python splitter and the prose splitter.
  std::string code;
  for (int i = 0; i < 6; ++i) {
    code += "def function_" + std::to_string(i) + "(value):\n    total = value * " + std::to_string(i) +
            "\n    return total + 1\n";
  }
  const ChunkSizes sizes{.chunk_size = 30, .chunk_overlap = 0};
  Pieces python = kesto::chunking::build_code_splitter(Language::PYTHON, sizes).split_text(code);
  Pieces prose = kesto::chunking::build_splitter(sizes).split_text(code);
  ASSERT_NE(python, prose);

  struct Case {
    const char* name;
    std::optional<Value> label;
    bool is_python;
  };
  const std::vector<Case> cases = {
      {"python", Value("python"), true},
      {"Python", Value("Python"), true},
      {"PYTHON", Value("PYTHON"), true},
      {"leading space", Value(" python"), false},
      {"trailing space", Value("python "), false},
      {"short form", Value("py"), false},
      {"no label", std::nullopt, false},
      {"number", Value(3), false},
      {"null", Value(nullptr), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc("d", code, c.label ? labelled(*c.label) : kesto::empty_metadata());
    EXPECT_EQ(texts_of(kesto::chunking::chunk_documents({doc}, sizes)), c.is_python ? python : prose);
  }
}

TEST(ChunkDocuments, LabelsWithoutCodeSplitterAreProse) {
  std::string text = "a { color: red; }\n.b { color: blue; }\n\n.c { margin: 0 auto; padding: 1px 2px; }\n";
  for (int i = 0; i < 4; ++i) text += text;
  const ChunkSizes sizes{.chunk_size = 25, .chunk_overlap = 5};
  Pieces prose = kesto::chunking::build_splitter(sizes).split_text(text);
  for (const char* label : {"css", "vue", "svelte", "ts", "js", "cs", "c#", "", "markdown"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(texts_of(kesto::chunking::chunk_documents({Document("d", text, labelled(label))}, sizes)), prose);
  }
}

TEST(ChunkDocuments, CodeIsCutAtEachLanguagesBoundaries) {
  struct Case {
    const char* label;
    Pieces parts;
  };
  const std::vector<Case> cases = {
      {"python",
       {"def alpha(values):\n    total = sum(values)\n    return total * 2\n",
        "def beta(name):\n    greeting = 'hello ' + name\n    return greeting.upper()\n",
        "def gamma(x, y):\n    if x > y:\n        return x - y\n    return y - x\n"}},
      {"csharp",
       {"public class Alpha\n{\n    public int Value { get; set; }\n    public int Twice() => Value * 2;\n}\n",
        "public class Beta\n{\n    private readonly string _name = \"beta\";\n    public string Name => _name;\n}\n",
        "public class Gamma\n{\n    public static int Add(int a, int b) { return a + b; }\n}\n"}},
      {"typescript",
       {"export class Alpha {\n  constructor(private readonly value: number) {}\n  twice(): number { return "
        "this.value "
        "* 2; }\n}\n",
        "export class Beta {\n  name: string = 'beta';\n  greet(other: string): string { return `hi ${other}`; "
        "}\n}\n",
        "export class Gamma {\n  static add(a: number, b: number): number { return a + b; }\n}\n"}},
      {"javascript",
       {"function alpha(values) {\n  const total = values.reduce((a, b) => a + b, 0);\n  return total * 2;\n}\n",
        "function beta(name) {\n  const greeting = 'hello ' + name;\n  return greeting.toUpperCase();\n}\n",
        "function gamma(x, y) {\n  if (x > y) { return x - y; }\n  return y - x;\n}\n"}},
      {"java",
       {"public class Alpha {\n    private int value;\n    public int twice() { return value * 2; }\n}\n",
        "public class Beta {\n    private String name = \"beta\";\n    public String name() { return name; }\n}\n",
        "public class Gamma {\n    public static int add(int a, int b) { return a + b; }\n}\n"}},
      {"cobol",
       {"       IDENTIFICATION DIVISION.\n       PROGRAM-ID. PAYROLL.\n       AUTHOR. TEAM.\n",
        "       DATA DIVISION.\n       WORKING-STORAGE SECTION.\n       01 WS-TOTAL PIC 9(5) VALUE 0.\n",
        "       PROCEDURE DIVISION.\n           ADD 1 TO WS-TOTAL.\n           DISPLAY WS-TOTAL.\n           STOP "
        "RUN.\n"}},
      {"html",
       {"<div class=\"alpha\">\n  <span>First block of the page</span> with some words\n</div>",
        "<div class=\"beta\">\n  <em>Second block</em> holding a few more words\n</div>",
        "<div class=\"gamma\">\n  <strong>Third block</strong> closing the page\n</div>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Blocks b = blocks(c.parts);
    const ChunkSizes sizes{.chunk_size = b.size, .chunk_overlap = 0};
    auto chunks = kesto::chunking::chunk_documents({Document("code", b.text, labelled(c.label))}, sizes);
    EXPECT_EQ(texts_of(chunks), b.expected);
    // The prose splitter cuts the same text elsewhere, so the pieces above are the language's.
    EXPECT_NE(kesto::chunking::build_splitter(sizes).split_text(b.text), b.expected);
  }
}

TEST(ChunkDocuments, ProseIsCutAtHeadingsThenFiner) {
  std::string section_three = "## Three\n\n";
  for (int i = 0; i < 8; ++i) section_three += "Paragraph " + std::to_string(i) + " of the long section has words.\n\n";
  std::string text =
      "# Title\nIntro line of the document, which says what it is about.\n## One\nFirst section text, long "
      "enough to fill most of a piece.\n## Two\nSecond section, which is also long enough for that.\n" +
      section_three + "## Four\nLast section, which closes the whole document.";
  const ChunkSizes sizes{.chunk_size = 24, .chunk_overlap = 0};
  Pieces pieces = texts_of(kesto::chunking::chunk_documents({Document("spec", text)}, sizes));
  ASSERT_GE(pieces.size(), 6u);
  EXPECT_EQ(pieces[0], "# Title\nIntro line of the document, which says what it is about.");
  EXPECT_EQ(pieces[1], "## One\nFirst section text, long enough to fill most of a piece.");
  EXPECT_EQ(pieces[2], "## Two\nSecond section, which is also long enough for that.");
  EXPECT_EQ(pieces[3].rfind("## Three", 0), 0u);
  EXPECT_EQ(pieces.back(), "## Four\nLast section, which closes the whole document.");
  for (std::size_t i = 4; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i].rfind("Paragraph ", 0), 0u) << pieces[i];
  for (const auto& p : pieces) EXPECT_LE(count_tokens(p), 24u) << p;
}

TEST(ChunkDocuments, PiecesStayWithinTheSizeAndNeighboursOverlap) {
  std::string text;
  for (int i = 0; i < 600; ++i)
    text += "word" + std::to_string(i) + (i % 3 == 0 ? ", " : i % 7 == 0 ? " 日本語 " : " ");
  const ChunkSizes sizes{.chunk_size = 40, .chunk_overlap = 12};
  Pieces pieces = kesto::chunking::build_splitter(sizes).split_text(text);
  ASSERT_GT(pieces.size(), 10u);
  std::size_t overlapping = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_LE(count_tokens(pieces[i]), 40u) << pieces[i];
    if (i == 0) continue;
    // The longest end of the previous piece that starts this one.
    const std::string& prev = pieces[i - 1];
    std::size_t shared = 0;
    for (std::size_t n = std::min(prev.size(), pieces[i].size()); n > 0; --n) {
      if (prev.compare(prev.size() - n, n, pieces[i], 0, n) == 0) {
        shared = n;
        break;
      }
    }
    if (shared > 0) {
      ++overlapping;
      EXPECT_LE(count_tokens(pieces[i].substr(0, shared)), 12u);
    }
  }
  EXPECT_GT(overlapping, pieces.size() / 2);
}

TEST(ChunkDocuments, ChunkRecordsCarryIdsAndIndexes) {
  Metadata meta = kesto::empty_metadata();
  meta["path"] = "docs/a.md";
  meta["chunk_index"] = 7;
  meta["axis"] = "specs";
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Word" + std::to_string(i) + " ";
  std::vector<Document> docs = {Document("doc-a", text, meta), Document("doc-b", "   \n\n  "), Document("doc-c", ""),
                                Document("doc-a", text, meta), Document("doc-d", "short")};
  auto chunks = kesto::chunking::chunk_documents(docs, ChunkSizes{.chunk_size = 20, .chunk_overlap = 0});

  std::vector<std::string> ids;
  for (const auto& c : chunks) ids.push_back(c.id());
  std::vector<std::string> expected;
  std::size_t per_doc = (chunks.size() - 1) / 2;
  ASSERT_GE(per_doc, 3u);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < per_doc; ++i) expected.push_back(kesto::chunking::chunk_id("doc-a", i));
  }
  expected.push_back("doc-d::chunk-0000");
  EXPECT_EQ(ids, expected);

  for (std::size_t i = 0; i < per_doc; ++i) {
    const Chunk& c = chunks[i];
    EXPECT_EQ(c.doc_id(), "doc-a");
    EXPECT_EQ(c.metadata()["chunk_index"], static_cast<long long>(i));
    EXPECT_EQ(c.metadata()["path"], "docs/a.md");
    // The document's keys keep their order; the replaced index stays where it was.
    std::vector<std::string> keys;
    for (const auto& item : c.metadata().items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "chunk_index", "axis"}));
    EXPECT_EQ(chunks[per_doc + i], c);
  }
  EXPECT_EQ(docs[0].metadata()["chunk_index"], 7);
  EXPECT_EQ(chunks.back().text(), "short");
  EXPECT_EQ(chunks.back().metadata(), (Metadata{{"chunk_index", 0}}));
}

TEST(ChunkDocuments, IndexesPastNineThousandNineHundredNinetyNine) {
  std::string text;
  for (int i = 0; i < 10001; ++i) text += "a ";
  auto chunks =
      kesto::chunking::chunk_documents({Document("big", text)}, ChunkSizes{.chunk_size = 1, .chunk_overlap = 0});
  ASSERT_EQ(chunks.size(), 10001u);
  EXPECT_EQ(chunks.front().id(), "big::chunk-0000");
  EXPECT_EQ(chunks[9999].id(), "big::chunk-9999");
  EXPECT_EQ(chunks[10000].id(), "big::chunk-10000");
  EXPECT_EQ(chunks[10000].metadata()["chunk_index"], 10000);
}

TEST(ChunkDocuments, EmptyInputGivesNoChunks) {
  EXPECT_TRUE(kesto::chunking::chunk_documents({}, ChunkSizes{.chunk_size = 512, .chunk_overlap = 64}).empty());
}

TEST(ChunkDocuments, ErrorsOfTheSplitterReachTheCaller) {
  Document code("c", "def f():\n    pass\n", labelled("python"));
  EXPECT_THROW(kesto::chunking::chunk_documents({code}, ChunkSizes{.chunk_size = 10, .chunk_overlap = 11}),
               kesto::ValueError);
  EXPECT_THROW(kesto::chunking::chunk_documents({}, ChunkSizes{.chunk_size = 0, .chunk_overlap = 0}),
               kesto::ValueError);

  // Without its encoding nothing is chunked, not even an empty list or only code.
  kesto::testing::TempDir empty;
  kesto::resources::set_data_root_for_testing(empty.path());
  EXPECT_THROW(kesto::chunking::chunk_documents({}, ChunkSizes{.chunk_size = 512, .chunk_overlap = 64}),
               kesto::FileNotFoundError);
  EXPECT_THROW(kesto::chunking::chunk_documents({code}, ChunkSizes{.chunk_size = 512, .chunk_overlap = 64}),
               kesto::FileNotFoundError);
  kesto::resources::set_data_root_for_testing({});
}

TEST(Separators, ProseListAndLanguageMapAreInTableOrder) {
  EXPECT_EQ(kesto::chunking::prose_separators(), (Pieces{"\n## ", "\n### ", "\n#### ", "\n\n", "\n", ". ", " ", ""}));
  Pieces labels;
  for (const auto& [label, language] : kesto::chunking::language_map()) labels.push_back(label);
  EXPECT_EQ(labels, (Pieces{"csharp", "typescript", "javascript", "python", "java", "cobol", "html"}));
  for (const auto& [label, language] : kesto::chunking::language_map()) {
    const auto& list = kesto::chunking::separators_for_language(language);
    ASSERT_GE(list.size(), 4u) << label;
    EXPECT_EQ(Pieces(list.end() - 3, list.end()), (Pieces{"\n", " ", ""})) << label;
  }
}

TEST(ChunkDocuments, ThreadsMayChunkAtTheSameTime) {
  std::vector<Document> docs;
  for (int i = 0; i < 12; ++i) {
    std::string text;
    for (int k = 0; k < 80; ++k) text += "Line " + std::to_string(i * 100 + k) + " of 日本語 text 😀.\n";
    docs.emplace_back("doc-" + std::to_string(i), text, labelled(i % 2 ? "python" : "markdown"));
  }
  const ChunkSizes sizes{.chunk_size = 48, .chunk_overlap = 8};
  const auto expected = kesto::chunking::chunk_documents(docs, sizes);
  std::vector<std::vector<Chunk>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&result, &docs, &sizes] { result = kesto::chunking::chunk_documents(docs, sizes); });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

TEST(ChunkDocuments, TextThatLooksLikeASpecialTokenIsOrdinaryText) {
  Document doc("llm-notes", "The model stops at <|endoftext|> and <|fim_prefix|> marks infill.");
  auto chunks = kesto::chunking::chunk_documents({doc}, ChunkSizes{.chunk_size = 512, .chunk_overlap = 64});
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text(), doc.text());
  EXPECT_EQ(count_tokens("<|endoftext|>"), 7u);
}
