#pragma once

// Gated write-back to an Azure DevOps board: a comment on a work item, a new state for a work
// item and a child Task under a parent. Every write passes two gates, the write mode ("off",
// "staged", "direct") and the caller's explicit confirmation; a blocked call returns a preview
// of the write and, in mode "staged", files that preview as a pending record. Every write
// carries the provenance marker "[kesto:<source>]", and each operation first asks the board
// whether its change is already there, so a repeated call does not repeat the change. No field
// other than those named here is ever written (never System.AssignedTo).
//
// The token is read from the environment at every call and appears in no result, pending
// record, log line or error text. Nothing is cached between calls; a writer may be used from
// one thread at a time (the MCP server builds one per call).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kesto/core/errors.hpp"
#include "kesto/core/http_client.hpp"
#include "kesto/core/value.hpp"

namespace kesto::sources::devops {

inline constexpr const char* API_VERSION = "api-version=7.1";
inline constexpr const char* COMMENTS_API_VERSION = "api-version=7.1-preview.3";
inline constexpr const char* JSON_PATCH = "application/json-patch+json";
// The variable read before the per-project one.
inline constexpr const char* SHARED_PAT_ENV = "AZURE_DEVOPS_PAT";
inline constexpr const char* MISSING_PAT_MESSAGE =
    "DevOps PAT not set (AZURE_DEVOPS_PAT or AZURE_DEVOPS_PAT_<PROJECT>).";

// A failed board request: a status outside 2xx, or a reply that is not a JSON object. The
// message names the method, the status and the work item; never a header or the token.
KESTO_ERROR_KIND(BoardRequestError, RuntimeError);

// The basic-auth pair of a request. Held only for the length of one operation.
struct Credentials {
  std::string user;
  std::string token;
};

// Sends one request: `method`, the full `url`, the credentials as HTTP basic auth, extra
// headers and, when given, a JSON body. Returns the reply's JSON object (an empty map for an
// empty body). Throws on a transport failure, a time-out, a status of 400 or more, or a body
// that is not a JSON object.
using HttpFn = std::function<Value(const std::string& method, const std::string& url, const Credentials& auth,
                                   const http::Headers& headers, const std::optional<Value>& json_body)>;

// The default HttpFn, on the system's HTTP client: basic auth with the pair, the JSON media
// type when a body goes without a Content-Type, a 30-second time-out, redirects not followed,
// no retry, no log line. Errors: http::HttpError kinds for transport failures, BoardRequestError
// (with the status) for any status outside 2xx (a redirect too) and a body that is not a JSON
// object.
Value default_http(const std::string& method, const std::string& url, const Credentials& auth,
                   const http::Headers& headers, const std::optional<Value>& json_body);

// The token: AZURE_DEVOPS_PAT when set and not empty; else the variable that kesto-ingest
// link-devops and the link_devops tool tell the operator to provision for KESTO_PROJECT
// (DevopsConnector::pat_env), `project` taking the place of KESTO_PROJECT when given; none when
// that project is unset or empty, or that variable is unset or empty.
std::optional<std::string> resolve_pat(const std::optional<std::string>& project = std::nullopt);

// KESTO_DEVOPS_ORG (empty when unset) with every trailing "/" removed.
std::string board_org();
// KESTO_DEVOPS_PROJECT verbatim (a name with spaces is given percent-encoded); unset or empty:
// KESTO_PROJECT (or `project` when given), the board name link_devops assumes; else empty.
std::string board_project(const std::optional<std::string>& project = std::nullopt);

// "[kesto:" + source + "]".
std::string marker(const std::string& source);

// A work-item number from "42", " 42 ", "WI-42", "wi-42" or "-3": trimmed, upper-cased, one
// leading "WI-" removed, the rest a base-10 integer with optional white space and sign. Throws
// ValueError for anything else (an empty rest, letters, trailing letters, out of range).
std::int64_t work_item_number(const std::string& wi_id);
std::int64_t work_item_number(std::int64_t wi_id);

// Throws ValueError unless `source` matches ^[A-Za-z0-9._-]{1,64}$: the label goes into the
// duplicate marker, and a free label could match or break other writers' markers.
void check_source(const std::string& source);

// The canonical JSON text of a pending record's digest: keys sorted at every level, ", " and
// ": ", one line, non-ASCII as lower-case \u escapes.
std::string canonical_json(const Value& value);

// The file name (with ".json") of the pending record of `action`, `detail` and `source`: the
// action, "-", the detail's "wi_id" (or "parent_id") in decimal, "-", the first 10 hex digits
// of the SHA-1 of canonical_json({"a": action, "d": detail, "s": source}), ".json".
std::string pending_file_name(const std::string& action, const Value& detail, const std::string& source);

class DevopsWriter {
 public:
  // "off", "staged" or any other text, which writes once confirmed (normally "direct").
  std::string mode = "off";
  // The provenance label of every marker, preview and result.
  std::string source = "kesto";
  // Where mode "staged" files pending records; none: no record is filed.
  std::optional<std::filesystem::path> pending_dir;
  HttpFn http = default_http;
  // Preset credentials used instead of the environment.
  std::optional<Credentials> auth;
  // The workspace project the token and the board name follow in place of KESTO_PROJECT (a
  // front end's scope flag); none: KESTO_PROJECT.
  std::optional<std::string> workspace_project;

  // The credentials: `auth`, else the empty user and resolve_pat(workspace_project). Throws RuntimeError
  // MISSING_PAT_MESSAGE when there is no token.
  Credentials auth_pair() const;

  // The gate's reason text, or none when the write may go ahead: mode "off", mode "staged"
  // (even confirmed), then a missing confirmation, in that order.
  std::optional<std::string> blocked(bool confirm) const;

  // The preview {"applied": false, "action", "reason", "source", "detail"}; in mode "staged"
  // with a pending_dir it also files the pending record (creating the folder, replacing a file
  // of that name) and adds "staged_as". Errors writing the record reach the caller.
  Value preview(const std::string& action, const Value& detail, const std::string& reason) const;

  // Each operation: parses the id and checks the source (ValueError, before the gate), asks the
  // gate (a blocked call sends nothing and needs no token), resolves the credentials, sends
  // the duplicate check, then the write unless the change is already there, and returns the
  // result map. A failed request raises and leaves the board as it was for that step.

  // Comments "text\n\n<marker>" unless a comment of the item already holds the marker.
  Value add_comment(const std::string& wi_id, const std::string& text, bool confirm = false) const;
  // Sets System.State to `new_state` verbatim unless it already holds exactly that text.
  Value update_state(const std::string& wi_id, const std::string& new_state, bool confirm = false) const;
  // Creates a Task titled `title` (its board_title) with the description
  // "description\n\n<marker>" (trimmed), linked under the parent, unless the parent already has
  // a child of that title.
  Value create_task(const std::string& parent_id, const std::string& title, const std::string& description = "",
                    bool confirm = false) const;

 private:
  Value request(const std::string& method, const std::string& url, const Credentials& auth,
                const http::Headers& headers, const std::optional<Value>& body, std::int64_t wi) const;
  std::string base() const;
};

// The title as a board work item holds it: its first 255 characters (code points).
std::string board_title(const std::string& title);

// The WIQL query for children of `parent_id` titled `title`: the title's board_title, whole,
// with every "'" written twice, so that no title can end the quoted literal or change the query
// and a title with punctuation still finds its twin.
std::string child_title_query(std::int64_t parent_id, const std::string& title);

}  // namespace kesto::sources::devops
