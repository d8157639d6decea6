#include "kesto/mcp/stdio.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/random.hpp"
#include "kesto/mcp/jsonrpc.hpp"

namespace kesto::mcp {

namespace {

Logger logger() {
  return get_logger("kesto.mcp.stdio");
}

class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  void write(const Value& message) {
    std::string line = jsonrpc::to_wire(message);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    if (closed_) return;
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        logger().warning("stdio output closed — %s; dropping further answers", std::strerror(errno));
        closed_ = true;
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
  bool closed_ = false;
};

}  // namespace

void serve_stdio(const McpServer& server, int input_fd, int output_fd, const StdioOptions& options) {
  std::signal(SIGPIPE, SIG_IGN);
  LineWriter writer(output_fd);
  SessionState session;
  RequestContext base;
  base.transport = TransportKind::stdio;
  base.session_identity = "stdio-" + random_token(8);
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
  auto reap_finished = [&workers] {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  };

  auto answer_line = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    Value payload;
    try {
      payload = jsonrpc::parse(line, options.max_depth);
    } catch (const std::exception&) {
      writer.write(jsonrpc::make_error(Value(), jsonrpc::parse_error, "Parse error: the message is not valid JSON"));
      return;
    }
    RequestContext context = base;
    context.protocol_version = session.protocol_version();
    if (server.is_long_running(payload)) {
      // The worker owns copies of the message and the context; the session and the writer
      // outlive it because every worker is joined before this function returns.
      reap_finished();
      if (options.max_running_calls > 0 && workers.size() >= options.max_running_calls) {
        writer.write(jsonrpc::make_error(jsonrpc::id_of(payload), jsonrpc::server_busy,
                                         "Server busy: " + std::to_string(options.max_running_calls) +
                                             " long-running calls are under way; retry when one has ended"));
        return;
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread thread(
          [&server, &session, &writer, done, payload = std::move(payload), context = std::move(context)] {
            if (auto reply = server.handle_payload(payload, session, context)) writer.write(*reply);
            done->store(true);
          });
      workers.push_back(Worker{std::move(thread), std::move(done)});
      return;
    }
    if (auto reply = server.handle_payload(payload, session, context)) writer.write(*reply);
  };

  std::string line;
  bool oversized = false;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t got = ::read(input_fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      logger().warning("stdio input failed — %s", std::strerror(errno));
      break;
    }
    if (got == 0) break;
    const char* data = buffer.data();
    std::size_t size = static_cast<std::size_t>(got);
    std::size_t start = 0;
    while (start < size) {
      const void* found = std::memchr(data + start, '\n', size - start);
      std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : size;
      if (!oversized) {
        if (line.size() + (end - start) > options.max_message_bytes) {
          oversized = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(data + start, end - start);
        }
      }
      if (!found) break;
      if (oversized) {
        logger().warning("Skipped a stdio message longer than %d bytes", options.max_message_bytes);
        writer.write(jsonrpc::make_error(
            Value(), jsonrpc::parse_error,
            "Parse error: the message exceeds " + std::to_string(options.max_message_bytes) + " bytes"));
        oversized = false;
      } else {
        answer_line(std::move(line));
      }
      line.clear();
      start = end + 1;
    }
  }
  if (!oversized && !line.empty()) answer_line(std::move(line));
  // The client closed its end: work still in progress is told to stop.
  session.cancel_all();
  for (Worker& worker : workers) worker.thread.join();
}

}  // namespace kesto::mcp
