#include "kesto/core/http_client.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "kesto/core/clock.hpp"
#include "kesto/core/text.hpp"

namespace kesto::http {

namespace stdfs = std::filesystem;

std::optional<std::string> Response::header(std::string_view name) const {
  const std::string wanted = text::ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (text::ascii_lower(k) == wanted) return v;
  }
  return std::nullopt;
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

namespace {

constexpr std::size_t kErrorBodyLimit = 64 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The URL without its query and fragment, for messages: a query may carry a credential.
std::string url_for_message(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

void check_url(const std::string& url) {
  std::string lower = text::ascii_lower(url.substr(0, 8));
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) {
    throw ValueError("not an absolute http or https URL: " + url_for_message(url));
  }
}

// What one transfer collects.
struct Transfer {
  CURL* curl = nullptr;
  Response response;
  // Download mode.
  const stdfs::path* target = nullptr;
  bool resuming = false;
  bool decided = false;
  bool to_file = false;
  std::ofstream file;
  std::optional<std::string> file_error;
  // Stall detection once the request is on its way: the time bytes last moved. After a
  // redirect the next request connects first, and its own wait for data starts afterwards.
  std::chrono::milliseconds stall_limit{0};
  long requests_sent = 0;
  std::chrono::steady_clock::time_point request_sent_at;
  long sending_hop = 0;
  bool sending = false;
  bool stalled = false;
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  std::chrono::steady_clock::time_point last_activity;
};

// Called for each request (the first, and one per redirect) once connected, just before sending.
int on_request_ready(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port) {
  (void)remote_ip;
  (void)local_ip;
  (void)remote_port;
  (void)local_port;
  auto* t = static_cast<Transfer*>(user);
  ++t->requests_sent;
  t->request_sent_at = monotonic_now();
  return CURL_PREREQFUNC_OK;
}

// The number of redirects taken so far: the index of the current request.
long current_hop(const Transfer& t) {
  long hops = 0;
  curl_easy_getinfo(t.curl, CURLINFO_REDIRECT_COUNT, &hops);
  return hops;
}

// Whether the current request is past connecting.
bool request_under_way(const Transfer& t, long hop) {
  return t.requests_sent > hop;
}

int on_progress(void* user, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total, curl_off_t up_now) {
  (void)down_total;
  (void)up_total;
  auto* t = static_cast<Transfer*>(user);
  const auto now = monotonic_now();
  const long hop = current_hop(*t);
  if (!request_under_way(*t, hop)) {
    t->sending = false;
    return 0;  // still connecting: the connect time-out applies
  }
  if (!t->sending || hop != t->sending_hop) {
    t->sending = true;
    t->sending_hop = hop;
    // Nothing moved yet: the wait started when the request went out, which may be a while ago
    // (libcurl calls back about once a second while waiting).
    t->last_activity = down_now == 0 && up_now == 0 ? t->request_sent_at : now;
    t->last_down = down_now;
    t->last_up = up_now;
    return 0;
  }
  if (down_now != t->last_down || up_now != t->last_up) {
    t->last_down = down_now;
    t->last_up = up_now;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity >= t->stall_limit) {
    t->stalled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (an interim 1xx reply came first): start over.
    t->response.headers.clear();
    t->response.reason.clear();
    auto sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      auto sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) t->response.reason = text::strip(line.substr(sp2 + 1));
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), text::strip(line.substr(colon + 1)));
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->target == nullptr) {
    t->response.body.append(data, n);
    return n;
  }
  if (!t->decided) {
    t->decided = true;
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code == 206 && t->resuming) {
      t->to_file = true;
      t->file.open(*t->target, std::ios::binary | std::ios::app);
    } else if (code >= 200 && code < 300) {
      t->to_file = true;
      t->file.open(*t->target, std::ios::binary | std::ios::trunc);
    }
    if (t->to_file && !t->file) {
      t->file_error = "cannot write " + t->target->string() + ": " + std::strerror(errno);
      return 0;
    }
  }
  if (t->to_file) {
    t->file.write(data, static_cast<std::streamsize>(n));
    if (!t->file) {
      t->file_error = "cannot write " + t->target->string() + ": " + std::strerror(errno);
      return 0;
    }
    return n;
  }
  if (t->response.body.size() < kErrorBodyLimit) {
    t->response.body.append(data, std::min(n, kErrorBodyLimit - t->response.body.size()));
  }
  return n;
}

Response perform(const Request& request, Transfer& t) {
  check_url(request.url);
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw HttpError("cannot set up an HTTP transfer");
  CURL* c = curl.get();
  t.curl = c;

  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  const auto timeout = request.timeout.value_or(std::chrono::seconds(300));
  long timeout_ms = static_cast<long>(std::max<long long>(timeout.count(), 1));
  t.stall_limit = std::chrono::milliseconds(timeout_ms);
  const auto connect_timeout = request.connect_timeout.value_or(timeout);
  long connect_timeout_ms = static_cast<long>(std::max<long long>(connect_timeout.count(), 1));

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
  // libcurl's own low-speed check averages over several seconds; a wait for data is timed here.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_request_ready);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const std::string method = text::ascii_upper(request.method.empty() ? "GET" : request.method);
  const bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (request.follow_redirects) {
    // libcurl turns some methods into others on some redirects; for GET and HEAD nothing changes.
    if ((method != "GET" && method != "HEAD") || sends_body) {
      throw ValueError("redirects are followed only for GET and HEAD requests without a body");
    }
    if (request.max_redirects < 0) throw ValueError("max_redirects must not be negative");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A custom Authorization or Cookie header then goes only to the first host, port and scheme.
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* raw = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (text::ascii_lower(name) == "content-type") has_content_type = true;
    raw = curl_slist_append(raw, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip, and no made-up form content type.
  raw = curl_slist_append(raw, "Expect:");
  if (sends_body && !has_content_type) raw = curl_slist_append(raw, "Content-Type:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

  CURLcode rc = curl_easy_perform(c);
  if (t.file.is_open()) t.file.close();
  if (t.file_error) throw OSError(*t.file_error);
  if (rc != CURLE_OK && t.stalled) {
    throw ReadTimeoutError("no data received for " + std::to_string(timeout_ms) + " ms");
  }
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    const long hops = current_hop(t);
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        if (request_under_way(t, hops)) throw ReadTimeoutError(reason);
        throw ConnectionError(reason);
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        // The Location may hold a credential of the other host: it is not repeated.
        if (hops > 0) throw HttpError("refused a redirect to a URL that is not a valid http or https URL");
        throw ValueError("not a valid http or https URL: " + url_for_message(request.url));
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SEND_ERROR:
        throw ConnectionError(reason);
      default:
        throw HttpError(reason);
    }
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  t.response.status = static_cast<int>(code);
  if (t.response.reason.empty()) t.response.reason = reason_phrase(t.response.status);
  return std::move(t.response);
}

}  // namespace

Response send(const Request& request) {
  Transfer t;
  return perform(request, t);
}

Response download(const Request& request, const stdfs::path& target, bool resume) {
  Request req = request;
  Transfer t;
  t.target = &target;
  std::error_code ec;
  if (target.has_parent_path()) {
    stdfs::create_directories(target.parent_path(), ec);
    if (ec) raise_os_error(ec.value(), "cannot create " + target.parent_path().string());
  }
  if (resume) {
    auto size = stdfs::file_size(target, ec);
    if (!ec && size > 0) {
      t.resuming = true;
      req.headers.emplace_back("Range", "bytes=" + std::to_string(size) + "-");
    }
  }
  Response response = perform(req, t);
  if (response.ok() && !t.decided) {
    // A successful reply without a body still yields the (empty) file.
    if (!(t.resuming && response.status == 206)) {
      std::ofstream empty(target, std::ios::binary | std::ios::trunc);
      if (!empty) raise_os_error(errno, "cannot write " + target.string());
    }
  }
  return response;
}

}  // namespace kesto::http
