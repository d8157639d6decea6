#pragma once

// A Streamable HTTP server on 127.0.0.1 and a free port, serving the toy engine with a
// /health route and a bearer-token middleware that knows the keys "reader", "admin" and
// "prober"; plus raw sockets for clients that misbehave on purpose.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kesto/mcp/http.hpp"
#include "toy_server.hpp"

namespace kesto::mcp::testing {

struct ServedHttp {
  std::unique_ptr<McpServer> mcp;
  std::unique_ptr<StreamableHttpServer> server;
  std::thread thread;
  int port = 0;

  // `add_tools` registers more tools on the toy engine before the server starts.
  explicit ServedHttp(HttpOptions options = {}, const std::function<void(McpServer&)>& add_tools = {}) {
    mcp = make_toy_server();
    if (add_tools) add_tools(*mcp);
    options.security.enabled = true;
    options.security.allowed_hosts = {"127.0.0.1:*"};
    server = std::make_unique<StreamableHttpServer>(*mcp, options);
    server->add_route("GET", "/health", [](const HttpRequest&) {
      return HttpReply::json(200, Value{{"status", "ok"}});
    });
    server->set_middleware([](const HttpRequest& request, RequestContext& context) -> std::optional<HttpReply> {
      if (request.path == "/health") return std::nullopt;
      auto authorization = request.headers.get("authorization");
      if (!authorization) return HttpReply::json(401, Value{{"error", "missing_bearer_token"}});
      const std::string key = authorization->rfind("Bearer ", 0) == 0 ? authorization->substr(7) : std::string();
      if (key != "reader" && key != "admin" && key != "prober") {
        return HttpReply::json(403, Value{{"error", "invalid_token"}});
      }
      context.caller_identity = key;
      return std::nullopt;
    });
    port = server->bind("127.0.0.1", 0);
    thread = std::thread([this] { server->run(); });
  }
  ~ServedHttp() {
    server->stop();
    thread.join();
  }
  ServedHttp(const ServedHttp&) = delete;
  ServedHttp& operator=(const ServedHttp&) = delete;
};

// A blocking TCP client socket that writes and reads raw bytes.
class RawConnection {
 public:
  // Connects to 127.0.0.1:port; valid() tells whether that worked. A `receive_buffer` above 0
  // sets the socket's receive buffer first, so that a client that does not read takes little
  // of an answer into its kernel.
  explicit RawConnection(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool valid() const { return fd_ >= 0; }

  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Everything the server sends until it closes the connection, a complete answer with a
  // Content-Length has arrived, or `timeout` passes; none when nothing came in time.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
      if (complete(got)) return got;
    }
    if (got.empty()) return std::nullopt;
    return got;
  }

  // Whether bytes from the server are waiting to be read within `timeout`; reads none of them.
  bool readable_within(std::chrono::milliseconds timeout) {
    pollfd waiting{fd_, POLLIN, 0};
    return ::poll(&waiting, 1, static_cast<int>(timeout.count())) > 0;
  }

  // The next whole answer the server sends, framed by its Content-Length or as chunks; bytes
  // that came after it are kept for the next call, so that answers to requests sent ahead
  // (pipelined) are taken one at a time. None when the connection closes or `timeout` passes
  // first.
  std::optional<std::string> next_answer(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t searched = 0;
    while (true) {
      if (std::size_t end = answer_end(carried_, searched)) {
        std::string answer = carried_.substr(0, end);
        carried_.erase(0, end);
        return answer;
      }
      searched = carried_.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      carried_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Whether the server has closed the connection (reading gives end of file or an error)
  // within `timeout`, reading and dropping whatever it sent before; `*received` (when given)
  // is the number of bytes that came.
  bool closed_within(std::chrono::milliseconds timeout, std::size_t* received = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (received) *received = 0;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
      if (received) *received += static_cast<std::size_t>(n);
    }
  }

 private:
  // Whether `got` holds a whole answer framed by its Content-Length.
  static bool complete(const std::string& got) { return answer_end(got, 0, true) != 0; }

  // Where the first answer in `got` ends, 0 while it is incomplete; `searched` bytes of it
  // were looked at before. With `by_length_only`, an answer without a Content-Length is never
  // complete (it ends when the server closes).
  static std::size_t answer_end(const std::string& got, std::size_t searched, bool by_length_only = false) {
    auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::string head = got.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!by_length_only && head.find("transfer-encoding: chunked") != std::string::npos) {
      const std::string last_chunk = "\r\n0\r\n\r\n";
      auto from = std::max(end, searched < last_chunk.size() ? 0 : searched - last_chunk.size());
      auto last = got.find(last_chunk, from);
      return last == std::string::npos ? 0 : last + last_chunk.size();
    }
    auto length = head.find("content-length:");
    if (length == std::string::npos) return by_length_only ? 0 : end + 4;
    std::size_t body = std::stoul(head.substr(length + 15));
    return got.size() >= end + 4 + body ? end + 4 + body : 0;
  }

  int fd_ = -1;
  // Bytes received past the answers taken so far.
  std::string carried_;
};

// The status code of a raw answer, or 0 when it is not one.
inline int status_of(const std::optional<std::string>& answer) {
  if (!answer || answer->rfind("HTTP/1.1 ", 0) != 0 || answer->size() < 12) return 0;
  return std::stoi(answer->substr(9, 3));
}

}  // namespace kesto::mcp::testing
