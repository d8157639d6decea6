#include "kesto/chunking/chunking.hpp"

#include <map>
#include <memory>
#include <optional>

#include "kesto/chunking/bpe_tokenizer.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"

namespace kesto::chunking {

namespace {

// Each list runs from the coarsest boundary (a type or top-level declaration starting a line)
// through member and statement starts at the usual indentation to blank lines, line breaks,
// spaces and single characters.
const std::vector<std::string>& csharp_separators() {
  static const std::vector<std::string> list = {"\nnamespace ",
                                                "\npublic class ",
                                                "\ninternal class ",
                                                "\nclass ",
                                                "\npublic interface ",
                                                "\ninterface ",
                                                "\npublic record ",
                                                "\npublic struct ",
                                                "\npublic enum ",
                                                "\nenum ",
                                                "\n    public class ",
                                                "\n    internal class ",
                                                "\n    class ",
                                                "\n    public interface ",
                                                "\n    public record ",
                                                "\n    public struct ",
                                                "\n    public enum ",
                                                "\n    public ",
                                                "\n    protected ",
                                                "\n    internal ",
                                                "\n    private ",
                                                "\n    static ",
                                                "\n        public ",
                                                "\n        protected ",
                                                "\n        private ",
                                                "\n        if (",
                                                "\n        foreach (",
                                                "\n        for (",
                                                "\n        while (",
                                                "\n        switch (",
                                                "\n        try",
                                                "\n        return ",
                                                "\n\n",
                                                "\n",
                                                " ",
                                                ""};
  return list;
}

const std::vector<std::string>& typescript_separators() {
  static const std::vector<std::string> list = {"\nexport default ",
                                                "\nexport abstract class ",
                                                "\nexport class ",
                                                "\nexport interface ",
                                                "\nexport type ",
                                                "\nexport enum ",
                                                "\nexport function ",
                                                "\nexport async function ",
                                                "\nexport const ",
                                                "\nabstract class ",
                                                "\nclass ",
                                                "\ninterface ",
                                                "\ntype ",
                                                "\nenum ",
                                                "\nfunction ",
                                                "\nasync function ",
                                                "\nconst ",
                                                "\nlet ",
                                                "\n  public ",
                                                "\n  protected ",
                                                "\n  private ",
                                                "\n  static ",
                                                "\n  async ",
                                                "\n  if (",
                                                "\n  for (",
                                                "\n  while (",
                                                "\n  switch (",
                                                "\n  try ",
                                                "\n  return ",
                                                "\n\n",
                                                "\n",
                                                " ",
                                                ""};
  return list;
}

const std::vector<std::string>& javascript_separators() {
  static const std::vector<std::string> list = {"\nexport default ",
                                                "\nexport class ",
                                                "\nexport function ",
                                                "\nexport async function ",
                                                "\nexport const ",
                                                "\nmodule.exports",
                                                "\nclass ",
                                                "\nfunction ",
                                                "\nasync function ",
                                                "\nconst ",
                                                "\nlet ",
                                                "\nvar ",
                                                "\n  static ",
                                                "\n  async ",
                                                "\n  if (",
                                                "\n  for (",
                                                "\n  while (",
                                                "\n  switch (",
                                                "\n  try ",
                                                "\n  return ",
                                                "\n\n",
                                                "\n",
                                                " ",
                                                ""};
  return list;
}

const std::vector<std::string>& python_separators() {
  static const std::vector<std::string> list = {"\nclass ",
                                                "\ndef ",
                                                "\nasync def ",
                                                "\n    def ",
                                                "\n    async def ",
                                                "\n\tdef ",
                                                "\n    if ",
                                                "\n    for ",
                                                "\n    while ",
                                                "\n    with ",
                                                "\n    try:",
                                                "\n    return ",
                                                "\n        if ",
                                                "\n        for ",
                                                "\n        while ",
                                                "\n        with ",
                                                "\n        try:",
                                                "\n        return ",
                                                "\n\n",
                                                "\n",
                                                " ",
                                                ""};
  return list;
}

const std::vector<std::string>& java_separators() {
  static const std::vector<std::string> list = {"\npublic class ",
                                                "\npublic final class ",
                                                "\npublic abstract class ",
                                                "\nclass ",
                                                "\npublic interface ",
                                                "\ninterface ",
                                                "\npublic enum ",
                                                "\nenum ",
                                                "\npublic record ",
                                                "\nrecord ",
                                                "\n    public ",
                                                "\n    protected ",
                                                "\n    private ",
                                                "\n    static ",
                                                "\n        if (",
                                                "\n        for (",
                                                "\n        while (",
                                                "\n        switch (",
                                                "\n        try ",
                                                "\n        return ",
                                                "\n\n",
                                                "\n",
                                                " ",
                                                ""};
  return list;
}

const std::vector<std::string>& cobol_separators() {
  static const std::vector<std::string> list = {"IDENTIFICATION DIVISION",
                                                "ENVIRONMENT DIVISION",
                                                "DATA DIVISION",
                                                "PROCEDURE DIVISION",
                                                "FILE SECTION",
                                                "WORKING-STORAGE SECTION",
                                                "LOCAL-STORAGE SECTION",
                                                "LINKAGE SECTION",
                                                "\n       01 ",
                                                "\n           PERFORM ",
                                                "\n           IF ",
                                                "\n           EVALUATE ",
                                                "\n\n",
                                                "\n",
                                                " ",
                                                ""};
  return list;
}

const std::vector<std::string>& html_separators() {
  static const std::vector<std::string> list = {
      "<body", "<main", "<section", "<article", "<header", "<footer", "<nav", "<div", "<table", "<form",
      "<h1",   "<h2",   "<h3",      "<h4",      "<h5",     "<h6",     "<ul",  "<ol",  "<p>",    "<p ",
      "<pre",  "<tr",   "<li",      "<script",  "<style",  "<br",     "\n\n", "\n",   " ",      ""};
  return list;
}

std::shared_ptr<const BytePairEncoding> encoding() {
  return BytePairEncoding::cl100k_base();
}

RecursiveTextSplitter token_splitter(std::vector<std::string> separators, const ChunkSizes& sizes) {
  std::shared_ptr<const BytePairEncoding> tokens = encoding();
  return RecursiveTextSplitter([tokens](std::string_view text) { return tokens->count(text); }, sizes.chunk_size,
                               sizes.chunk_overlap, std::move(separators));
}

std::string language_label(const Metadata& metadata) {
  auto it = metadata.find("language");
  if (it == metadata.end()) return "";
  return text::lower(str(*it));
}

}  // namespace

const char* language_name(Language language) {
  switch (language) {
    case Language::CSHARP:
      return "CSHARP";
    case Language::TS:
      return "TS";
    case Language::JS:
      return "JS";
    case Language::PYTHON:
      return "PYTHON";
    case Language::JAVA:
      return "JAVA";
    case Language::COBOL:
      return "COBOL";
    case Language::HTML:
      return "HTML";
  }
  return "?";
}

const std::vector<std::string>& prose_separators() {
  static const std::vector<std::string> list = {"\n## ", "\n### ", "\n#### ", "\n\n", "\n", ". ", " ", ""};
  return list;
}

const std::vector<std::pair<std::string, Language>>& language_map() {
  static const std::vector<std::pair<std::string, Language>> map = {
      {"csharp", Language::CSHARP}, {"typescript", Language::TS}, {"javascript", Language::JS},
      {"python", Language::PYTHON}, {"java", Language::JAVA},     {"cobol", Language::COBOL},
      {"html", Language::HTML},
  };
  return map;
}

const Language* find_language(std::string_view label) {
  for (const auto& [name, language] : language_map()) {
    if (name == label) return &language;
  }
  return nullptr;
}

const std::vector<std::string>& separators_for_language(Language language) {
  switch (language) {
    case Language::CSHARP:
      return csharp_separators();
    case Language::TS:
      return typescript_separators();
    case Language::JS:
      return javascript_separators();
    case Language::PYTHON:
      return python_separators();
    case Language::JAVA:
      return java_separators();
    case Language::COBOL:
      return cobol_separators();
    case Language::HTML:
      return html_separators();
  }
  return prose_separators();
}

std::size_t count_tokens(std::string_view text) {
  return encoding()->count(text);
}

RecursiveTextSplitter build_splitter(const ChunkSizes& sizes) {
  return token_splitter(prose_separators(), sizes);
}

RecursiveTextSplitter build_code_splitter(Language language, const ChunkSizes& sizes) {
  return token_splitter(separators_for_language(language), sizes);
}

std::string chunk_id(std::string_view doc_id, std::size_t index) {
  std::string digits = std::to_string(index);
  std::string id(doc_id);
  id += "::chunk-";
  if (digits.size() < 4) id.append(4 - digits.size(), '0');
  id += digits;
  return id;
}

std::vector<Chunk> chunk_documents(const std::vector<Document>& documents, const ChunkSizes& sizes) {
  RecursiveTextSplitter prose = build_splitter(sizes);
  std::map<std::string, RecursiveTextSplitter> code_splitters;
  std::vector<Chunk> chunks;
  for (const Document& document : documents) {
    std::string label = language_label(document.metadata());
    const RecursiveTextSplitter* splitter = &prose;
    if (const Language* language = find_language(label)) {
      auto it = code_splitters.find(label);
      if (it == code_splitters.end()) it = code_splitters.emplace(label, build_code_splitter(*language, sizes)).first;
      splitter = &it->second;
    }
    std::vector<std::string> pieces = splitter->split_text(document.text());
    for (std::size_t index = 0; index < pieces.size(); ++index) {
      Metadata metadata = document.metadata();
      metadata["chunk_index"] = static_cast<long long>(index);
      chunks.emplace_back(chunk_id(document.id(), index), document.id(), std::move(pieces[index]), std::move(metadata));
    }
  }
  return chunks;
}

}  // namespace kesto::chunking
