#pragma once

// The cap on the text of a whole-document read over MCP, so that one look-up of a huge
// document cannot make an answer of unbounded size.

#include <vector>

#include "kesto/core/config.hpp"
#include "kesto/core/models.hpp"

namespace kesto::server {

// The hits of a whole-document answer with at most settings.max_read_bytes of text in all: the
// text is kept in order and cut at a character boundary. When anything is cut, `answer` gets
// "truncated" true, "total_bytes" and "returned_bytes" (text bytes before and after the cut) and
// a "note" saying so; an answer that fits is left as it is. Pure; thread safe.
std::vector<Hit> cap_whole_document(const std::vector<Hit>& hits, const Settings& settings, Value& answer);

}  // namespace kesto::server
