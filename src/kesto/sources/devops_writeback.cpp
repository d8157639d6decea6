#include "kesto/sources/devops_writeback.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "kesto/core/digest.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"
#include "kesto/sources/connectors.hpp"
#include "kesto/sources/writeback.hpp"

namespace kesto::sources::devops {

namespace stdfs = std::filesystem;

namespace {

// The longest title a board work item holds.
constexpr std::size_t kTitleLimit = 255;

std::string without_query(const std::string& url) {
  return url.substr(0, url.find('?'));
}

Value field_or_null(const Value& reply, const char* key) {
  return reply.contains(key) ? reply[key] : Value(nullptr);
}

}  // namespace

Value default_http(const std::string& method, const std::string& url, const Credentials& auth,
                   const http::Headers& headers, const std::optional<Value>& json_body) {
  http::Request request;
  request.method = method;
  request.url = url;
  request.timeout = std::chrono::seconds(30);
  request.headers.emplace_back("Authorization", "Basic " + digest::base64_encode(auth.user + ":" + auth.token));
  bool has_content_type = false;
  for (const auto& [name, value] : headers) {
    if (text::ascii_lower(name) == "content-type") has_content_type = true;
    request.headers.emplace_back(name, value);
  }
  if (json_body) {
    if (!has_content_type) request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::dump(*json_body, json::Style{std::nullopt, false, true, {}, {}, true});
  }
  http::Response response = http::send(request);
  const std::string where = method + " " + without_query(url);
  // A redirect is not followed, and is no answer either: an unconfirmed write must not pass
  // for a done one (the board sends its sign-in page that way).
  if (!response.ok()) {
    throw BoardRequestError("HTTP " + std::to_string(response.status) + " " + response.reason + " from " + where);
  }
  if (text::is_blank(response.body)) return Value::object();
  Value reply;
  try {
    reply = json::parse(response.body, 64);
  } catch (const ValueError&) {
    throw BoardRequestError("the reply to " + where + " (HTTP " + std::to_string(response.status) + ") is not JSON");
  }
  if (!reply.is_object()) {
    throw BoardRequestError("the reply to " + where + " (HTTP " + std::to_string(response.status) +
                            ") is not a JSON object");
  }
  return reply;
}

std::optional<std::string> resolve_pat(const std::optional<std::string>& given_project) {
  if (auto shared = env_nonempty(SHARED_PAT_ENV)) return shared;
  auto project = given_project ? given_project : env_text("KESTO_PROJECT");
  if (!project || project->empty()) return std::nullopt;
  const std::string variable = get_connector("devops")->pat_env(*project);
  return env_nonempty(variable.c_str());
}

std::string board_org() {
  std::string org = env_text("KESTO_DEVOPS_ORG").value_or("");
  while (!org.empty() && org.back() == '/') org.pop_back();
  return org;
}

std::string board_project(const std::optional<std::string>& project) {
  if (auto named = env_nonempty("KESTO_DEVOPS_PROJECT")) return *named;
  if (project) return *project;
  return env_nonempty("KESTO_PROJECT").value_or("");
}

std::string marker(const std::string& source) {
  return "[kesto:" + source + "]";
}

std::int64_t work_item_number(std::int64_t wi_id) {
  return wi_id;
}

std::int64_t work_item_number(const std::string& wi_id) {
  std::string rest = text::upper(text::strip(wi_id));
  if (rest.rfind("WI-", 0) == 0) rest.erase(0, 3);
  const std::string number = text::strip(rest);
  std::size_t digits_from = (!number.empty() && (number[0] == '+' || number[0] == '-')) ? 1 : 0;
  bool digits = number.size() > digits_from;
  for (std::size_t i = digits_from; i < number.size(); ++i) {
    if (number[i] < '0' || number[i] > '9') digits = false;
  }
  if (!digits) throw ValueError("work item id " + quote(wi_id) + " is not a number");
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(number.c_str(), &end, 10);
  if (errno == ERANGE) throw ValueError("work item id " + quote(wi_id) + " is out of range");
  return parsed;
}

void check_source(const std::string& source) {
  if (!writeback::matches_id_rule(source)) {
    throw ValueError("invalid source " + quote(source) + ": must match ^[A-Za-z0-9._-]{1,64}$");
  }
}

std::string canonical_json(const Value& value) {
  return json::dump(value, json::Style{std::nullopt, true, true, ", ", ": "});
}

std::string pending_file_name(const std::string& action, const Value& detail, const std::string& source) {
  const Value keyed = map_of_distinct({{"a", action}, {"d", detail}, {"s", source}});
  const std::string digest = digest::sha1_hex(canonical_json(keyed)).substr(0, 10);
  const Value& id = detail.contains("wi_id") ? detail["wi_id"] : detail["parent_id"];
  return action + "-" + std::to_string(id.get<std::int64_t>()) + "-" + digest + ".json";
}

std::string board_title(const std::string& title) {
  std::u32string points = text::decode(title);
  if (points.size() <= kTitleLimit) return title;
  points.resize(kTitleLimit);
  return text::encode(points);
}

std::string child_title_query(std::int64_t parent_id, const std::string& title) {
  // A quote inside a query literal is written twice, so the literal keeps the title's whole
  // text and still ends only where the query ends it.
  std::string literal;
  for (char c : board_title(title)) {
    literal += c;
    if (c == '\'') literal += '\'';
  }
  return "SELECT [System.Id] FROM WorkItemLinks WHERE [Source].[System.Id] = " + std::to_string(parent_id) +
         " AND [System.Links.LinkType] = 'System.LinkTypes.Hierarchy-Forward' AND [Target].[System.Title] = '" +
         literal + "' MODE (MustContain)";
}

Credentials DevopsWriter::auth_pair() const {
  if (auth) return *auth;
  auto token = resolve_pat(workspace_project);
  if (!token || token->empty()) throw RuntimeError(MISSING_PAT_MESSAGE);
  return Credentials{"", *token};
}

std::optional<std::string> DevopsWriter::blocked(bool confirm) const {
  if (mode == "off") return "devops_write is 'off' — board writes are disabled.";
  if (mode == "staged") return "devops_write is 'staged' — preview only, no write performed.";
  if (!confirm) return "confirm=False — explicit confirmation required before writing.";
  return std::nullopt;
}

Value DevopsWriter::preview(const std::string& action, const Value& detail, const std::string& reason) const {
  Value result = map_of_distinct(
      {{"applied", false}, {"action", action}, {"reason", reason}, {"source", source}, {"detail", detail}});
  if (mode == "staged" && pending_dir) {
    stdfs::create_directories(*pending_dir);
    const std::string name = pending_file_name(action, detail, source);
    fs::atomic_write_text(*pending_dir / name, json::dump(result, json::state_file_style()));
    result["staged_as"] = name.substr(0, name.size() - 5);
  }
  return result;
}

std::string DevopsWriter::base() const {
  return board_org() + "/" + board_project(workspace_project);
}

Value DevopsWriter::request(const std::string& method, const std::string& url, const Credentials& credentials,
                            const http::Headers& headers, const std::optional<Value>& body, std::int64_t wi) const {
  try {
    return http(method, url, credentials, headers, body);
  } catch (const std::exception& failed) {
    // The request function's text names the method and status; the work item makes it
    // actionable. Credentials never reach a message.
    throw BoardRequestError("work item " + std::to_string(wi) + ": " + failed.what());
  }
}

Value DevopsWriter::add_comment(const std::string& wi_id, const std::string& text, bool confirm) const {
  const std::int64_t wi = work_item_number(wi_id);
  check_source(source);
  const std::string mark = marker(source);
  const std::string body = text + "\n\n" + mark;
  const Value detail = map_of_distinct({{"wi_id", wi}, {"text", body}});
  if (auto reason = blocked(confirm)) return preview("add_comment", detail, *reason);

  const Credentials credentials = auth_pair();
  const std::string url = base() + "/_apis/wit/workItems/" + std::to_string(wi) + "/comments?" + COMMENTS_API_VERSION;
  const Value listed = request("GET", url, credentials, {}, std::nullopt, wi);
  if (listed.contains("comments") && !listed["comments"].is_null()) {
    if (!listed["comments"].is_array()) {
      throw BoardRequestError("work item " + std::to_string(wi) + ": the comments reply holds no list");
    }
    for (const Value& comment : listed["comments"]) {
      if (!comment.is_object() || !comment.contains("text") || !comment["text"].is_string()) continue;
      if (comment["text"].get<std::string>().find(mark) != std::string::npos) {
        return map_of_distinct({{"applied", false},
                                {"action", "add_comment"},
                                {"wi_id", wi},
                                {"reason", "duplicate — a comment with this provenance marker exists."},
                                {"deduped", true}});
      }
    }
  }
  const Value written = request("POST", url, credentials, {}, Value{{"text", body}}, wi);
  return map_of_distinct({{"applied", true},
                          {"action", "add_comment"},
                          {"wi_id", wi},
                          {"comment_id", field_or_null(written, "id")},
                          {"source", source}});
}

Value DevopsWriter::update_state(const std::string& wi_id, const std::string& new_state, bool confirm) const {
  const std::int64_t wi = work_item_number(wi_id);
  check_source(source);
  const Value detail = map_of_distinct({{"wi_id", wi}, {"new_state", new_state}});
  if (auto reason = blocked(confirm)) return preview("update_state", detail, *reason);

  const Credentials credentials = auth_pair();
  const std::string url = base() + "/_apis/wit/workitems/" + std::to_string(wi) + "?" + API_VERSION;
  const Value item = request("GET", url, credentials, {}, std::nullopt, wi);
  const Value* current = nullptr;
  if (item.contains("fields") && item["fields"].is_object() && item["fields"].contains("System.State")) {
    current = &item["fields"]["System.State"];
  }
  if (current && current->is_string() && current->get<std::string>() == new_state) {
    return map_of_distinct({{"applied", false},
                            {"action", "update_state"},
                            {"wi_id", wi},
                            {"reason", "already in state '" + new_state + "'."},
                            {"deduped", true}});
  }
  const Value patch = Value::array({Value{{"op", "add"}, {"path", "/fields/System.State"}, {"value", new_state}}});
  const Value written = request("PATCH", url, credentials, {{"Content-Type", JSON_PATCH}}, patch, wi);
  return map_of_distinct({{"applied", true},
                          {"action", "update_state"},
                          {"wi_id", wi},
                          {"new_state", new_state},
                          {"rev", field_or_null(written, "rev")},
                          {"source", source}});
}

Value DevopsWriter::create_task(const std::string& parent_id, const std::string& given_title,
                                const std::string& description, bool confirm) const {
  const std::int64_t parent = work_item_number(parent_id);
  check_source(source);
  // The board holds no longer title: the check and the new task use the same cut text.
  const std::string title = board_title(given_title);
  const std::string sent_description = text::strip(description + "\n\n" + marker(source));
  const Value detail = map_of_distinct({{"parent_id", parent}, {"title", title}, {"description", sent_description}});
  if (auto reason = blocked(confirm)) return preview("create_task", detail, *reason);

  const Credentials credentials = auth_pair();
  const Value query = Value{{"query", child_title_query(parent, title)}};
  const Value children = request("POST", base() + "/_apis/wit/wiql?" + API_VERSION, credentials, {}, query, parent);
  if (children.contains("workItemRelations") && is_truthy(children["workItemRelations"])) {
    return map_of_distinct({{"applied", false},
                            {"action", "create_task"},
                            {"parent_id", parent},
                            {"reason", "duplicate — parent already has a Task titled '" + title + "'."},
                            {"deduped", true}});
  }
  const Value link = Value{{"rel", "System.LinkTypes.Hierarchy-Reverse"},
                           {"url", board_org() + "/_apis/wit/workItems/" + std::to_string(parent)}};
  const Value patch =
      Value::array({Value{{"op", "add"}, {"path", "/fields/System.Title"}, {"value", title}},
                    Value{{"op", "add"}, {"path", "/fields/System.Description"}, {"value", sent_description}},
                    Value{{"op", "add"}, {"path", "/relations/-"}, {"value", link}}});
  const Value created = request("POST", base() + "/_apis/wit/workitems/$Task?" + API_VERSION, credentials,
                                {{"Content-Type", JSON_PATCH}}, patch, parent);
  return map_of_distinct({{"applied", true},
                          {"action", "create_task"},
                          {"parent_id", parent},
                          {"task_id", field_or_null(created, "id")},
                          {"title", title},
                          {"source", source}});
}

}  // namespace kesto::sources::devops
