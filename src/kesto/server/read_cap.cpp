#include "kesto/server/read_cap.hpp"

#include <algorithm>
#include <string>

namespace kesto::server {

namespace {

// The longest prefix of `text` of at most `limit` bytes that does not split a UTF-8 sequence.
std::size_t boundary_at_most(const std::string& text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::vector<Hit> cap_whole_document(const std::vector<Hit>& hits, const Settings& settings, Value& answer) {
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(settings.max_read_bytes, 1));
  std::size_t total = 0;
  for (const Hit& hit : hits) total += hit.text().size();
  if (total <= limit) return hits;
  std::vector<Hit> out;
  std::size_t left = limit;
  for (const Hit& hit : hits) {
    const std::size_t keep = boundary_at_most(hit.text(), left);
    out.emplace_back(hit.chunk_id(), hit.doc_id(), hit.text().substr(0, keep), hit.score(), hit.metadata());
    left -= keep;
    if (keep < hit.text().size()) break;
  }
  std::size_t returned = 0;
  for (const Hit& hit : out) returned += hit.text().size();
  answer["truncated"] = true;
  answer["total_bytes"] = total;
  answer["returned_bytes"] = returned;
  answer["note"] = "The document is " + std::to_string(total) + " bytes; it was cut after the first " +
                   std::to_string(returned) + " (the read cap, KESTO_MAX_READ_BYTES).";
  return out;
}

}  // namespace kesto::server
