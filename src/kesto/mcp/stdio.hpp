#pragma once

// The stdio transport: one JSON-RPC message (or batch) per line on the input, one answer per
// line on the output, nothing else on the output (logs go to standard error).

#include <cstddef>

#include "kesto/mcp/server.hpp"

namespace kesto::mcp {

struct StdioOptions {
  // Longest accepted line, in bytes. A longer line is skipped whole and answered with a parse
  // error; the loop goes on with the next line.
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  // Deepest nesting of arrays and maps accepted in a message.
  int max_depth = 64;
  // Long-running calls that may run at once; one more is answered with a JSON-RPC error
  // (server busy) at once instead of waiting. 0: no limit.
  std::size_t max_running_calls = 8;
};

// Serves one MCP session over the two file descriptors until the input ends (end of file or
// a read error), then stops the long-running calls still in progress (RequestContext::stop),
// waits for them, writes their answers and returns. Requests are answered in order on the
// calling thread, except calls of long-running tools, which run on a worker thread each while
// the loop goes on; writes to the output are serialised. Empty lines are ignored; a line may end
// in CR LF. When the output is closed by the peer, answers are dropped and reading goes on.
// SIGPIPE is ignored from the first call on, so a closed output cannot end the process.
void serve_stdio(const McpServer& server, int input_fd, int output_fd, const StdioOptions& options = {});

}  // namespace kesto::mcp
