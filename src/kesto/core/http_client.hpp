#pragma once

// The one HTTP client of the system (over libcurl). One call sends one request and reads the
// whole reply, or streams it into a file. Redirects are returned, not followed, unless a request
// asks for them (see Request::follow_redirects); TLS peers and host names are always verified;
// only http and https URLs are accepted.
//
// An error status (4xx, 5xx) is a normal Response, not an exception: the caller decides. Only
// transport failures raise, as the kinds below. No error text ever holds a header value, a
// request body or the URL's query, so a token or key cannot leak through a message.
//
// Every function may be called from several threads at once; nothing is shared between calls
// (no connection reuse, no cookies).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto/core/errors.hpp"

namespace kesto::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  // Any method; a HEAD reads the status and headers only (the Response body stays empty).
  std::string method = "GET";
  std::string url;
  // Sent in this order, besides those the client adds itself (Host, Content-Length).
  Headers headers;
  // Sent when non-empty, or always for POST, PUT and PATCH.
  std::string body;
  // The limit for connecting and for each wait for data: a reply that keeps coming may take
  // longer in total. No value: 300 seconds.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  // The limit for connecting alone (each connection, after a redirect too), when it should
  // differ from `timeout`. No value: `timeout`.
  std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt;
  // Off (the default): a 3xx reply is returned as it is. On, for a GET or HEAD only: a redirect
  // (a 3xx reply with a Location) is followed, at most `max_redirects` times, to http and https
  // URLs only; a further redirect, or one to another scheme, raises HttpError. The Response is
  // that of the last request; the bodies of the redirects are dropped.
  // A request after a redirect to another host, port or scheme than `url`'s carries no
  // Authorization (and no Cookie) header; every other header in `headers` goes along (a Range,
  // a User-Agent), so a request that follows redirects must carry a credential only in
  // Authorization.
  bool follow_redirects = false;
  int max_redirects = 10;
};

struct Response {
  int status = 0;
  // The reason phrase of the status line ("Not Found"); the standard phrase of the code when
  // the server sent none (HTTP/2).
  std::string reason;
  // In the order received; names as the server wrote them.
  Headers headers;
  // The whole body (empty for a download to a file).
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

// The base of every transport failure; what() is a reason text such as
// "Failed to connect to 127.0.0.1 port 9: Connection refused".
KESTO_ERROR_KIND(HttpError, OSError);
// The peer could not be reached: name resolution, refused connection, TLS set-up, a failure or
// time-out while connecting or sending the request.
KESTO_ERROR_KIND(ConnectionError, HttpError);
// The request was sent, and then the time-out passed while waiting for or reading the reply.
KESTO_ERROR_KIND(ReadTimeoutError, HttpError);

// Sends the request and reads the whole reply. Throws ValueError for a URL that is not an
// absolute http or https URL, or for follow_redirects on another method than GET or HEAD or
// with a negative max_redirects; ConnectionError, ReadTimeoutError, or HttpError for any other
// transport failure (a connection dropped mid-body, a malformed reply, a redirect refused).
Response send(const Request& request);

// Sends the request and streams a successful (2xx) body into `target`, creating its parent
// folders. With `resume` and an existing file of n > 0 bytes, asks for "Range: bytes=n-": a 206
// reply is appended, a 200 reply replaces the file, a 416 reply means the file is already
// whole and leaves it untouched. A reply outside 2xx and 416 leaves the file untouched and is
// returned with its body (at most 64 KiB) for the caller's message. Errors as send(), plus
// OSError when the file cannot be written; a partial file stays for the next resume.
Response download(const Request& request, const std::filesystem::path& target, bool resume = false);

// The standard reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string reason_phrase(int status);

// Percent-encodes every byte but the unreserved characters (A-Z, a-z, 0-9, "-", ".", "_", "~"),
// with upper-case hex digits: the form for a path segment, a query value or a form field.
std::string percent_encode(std::string_view text);

}  // namespace kesto::http
