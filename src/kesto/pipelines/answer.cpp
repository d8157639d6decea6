#include "kesto/pipelines/answer.hpp"

#include "kesto/core/errors.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"

namespace kesto::pipelines::answer {

const char* const SYNTH_SYSTEM =
    "Answer the QUESTION using ONLY the numbered SOURCES below. Cite the sources you use inline as [n]. If the "
    "answer is not in the sources, say so explicitly — do not invent. Be concise. Answer in the language of the "
    "question.";

namespace {

std::string first_chars(const std::string& s, long long max_chars) {
  if (max_chars <= 0) return "";
  std::u32string chars = text::decode(s);
  if (chars.size() <= static_cast<std::size_t>(max_chars)) return s;
  chars.resize(static_cast<std::size_t>(max_chars));
  return text::encode(chars);
}

std::string label_of(const Hit& hit) {
  if (!hit.doc_id().empty()) return hit.doc_id();
  auto it = hit.metadata().find("path");
  if (it != hit.metadata().end()) return str(*it);
  return "?";
}

}  // namespace

std::pair<std::string, Value> build_sources(const std::vector<Hit>& hits, long long max_chars) {
  std::vector<std::string> entries;
  Value sources = Value::array();
  int n = 0;
  for (const auto& hit : hits) {
    ++n;
    const std::string label = label_of(hit);
    entries.push_back("[" + std::to_string(n) + "] (" + label + ")\n" + first_chars(hit.text(), max_chars));
    Value entry = Value::object();
    entry["n"] = n;
    entry["doc_id"] = label;
    entry["chunk_id"] = hit.chunk_id();
    sources.push_back(std::move(entry));
  }
  return {text::join(entries, "\n\n"), std::move(sources)};
}

std::pair<std::string, Value> build_prompt(const std::string& question, const std::vector<Hit>& hits,
                                           long long max_chars) {
  auto [block, sources] = build_sources(hits, max_chars);
  return {std::string(SYNTH_SYSTEM) + "\n\n---\n\nQUESTION: " + question + "\n\nSOURCES:\n" + block,
          std::move(sources)};
}

Value synthesize(const std::string& question, const std::vector<Hit>& hits, const LlmRunner* runner,
                 long long max_chars) {
  if (hits.empty()) {
    Value none = Value::object();
    none["answer"] = "No relevant sources found for this question.";
    none["sources"] = Value::array();
    none["grounded"] = false;
    return none;
  }
  if (runner == nullptr) throw ValueError("synthesize() needs a runner when there are hits");
  auto [prompt, sources] = build_prompt(question, hits, max_chars);
  const std::string answer = text::strip(runner->run(prompt));
  Value result = Value::object();
  result["answer"] = answer;
  result["sources"] = std::move(sources);
  result["grounded"] = true;
  return result;
}

}  // namespace kesto::pipelines::answer
