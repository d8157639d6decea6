#include "kesto/auth/key_console.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <csignal>

#include "kesto/auth/key_service.hpp"
#include "kesto/auth/verifiers.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/text.hpp"

namespace kesto::auth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

const char* const CONSOLE_PAGE = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>kesto — key admin (local)</title>
<style>
body { font: 14px system-ui, sans-serif; max-width: 960px; margin: 1.5em auto; padding: 0 1em; }
h1 small { font-size: 60%; font-weight: normal; }
.fail { color: #b00; }
.ok { color: #080; }
#newkey { background: #eef; padding: 0.8em; margin: 1em 0; }
table { width: 100%; border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 4px 6px; text-align: left; }
.hidden { display: none; }
</style>
</head>
<body>
<h1>kesto — key admin <small>(localhost only)</small></h1>
<p><label for="key">Admin key:</label> <input id="key" type="password" placeholder="kk_…" size="50">
<button id="unlock">Unlock / refresh</button></p>
<p id="status"></p>
<div id="newkey" class="hidden">
<h2>New API key</h2>
<label>projects (comma or *): <input id="projects" value="*"></label>
<label>scope: <select id="scope"><option value="read" selected>read</option><option value="admin">admin</option></select></label>
<label>label: <input id="label"></label>
<button id="generate">Generate</button>
<p id="created"></p>
</div>
<table id="grants" class="hidden">
<thead><tr><th>kind</th><th>key/hash</th><th>projects</th><th>scope</th><th>enabled</th><th></th></tr></thead>
<tbody id="rows"></tbody>
</table>
<script>
"use strict";
(function () {
  // The admin key lives in this variable only: never in any browser storage.
  let adminKey = "";
  const $ = (id) => document.getElementById(id);

  function status(text, ok) {
    const line = $("status");
    line.textContent = text;
    line.className = ok ? "ok" : "fail";
  }

  function call(method, path, body) {
    const init = { method: method, headers: { "Authorization": "Bearer " + adminKey, "Content-Type": "application/json" } };
    if (body !== undefined) init.body = JSON.stringify(body);
    return fetch(path, init);
  }

  function cell(row, text) {
    const td = document.createElement("td");
    td.textContent = text;
    row.appendChild(td);
    return td;
  }

  function render(grants) {
    const rows = $("rows");
    rows.replaceChildren();
    for (const g of grants) {
      const tr = document.createElement("tr");
      cell(tr, g.kind);
      const code = document.createElement("code");
      code.textContent = g.key_short;
      cell(tr, "").appendChild(code);
      cell(tr, g.projects.join(", "));
      cell(tr, g.scope);
      cell(tr, g.enabled ? "✓" : "✗");
      const button = document.createElement("button");
      button.textContent = "delete";
      button.className = "delete";
      button.addEventListener("click", () => remove(g.kind, g.key));
      cell(tr, "").appendChild(button);
      rows.appendChild(tr);
    }
  }

  async function load() {
    adminKey = $("key").value.trim();
    let grants = null;
    try {
      const answer = await call("GET", "/api/grants");
      if (answer.ok) grants = await answer.json();
    } catch (e) {
      grants = null;
    }
    if (grants === null) {
      status("unauthorized — check the admin key", false);
      return;
    }
    $("newkey").classList.remove("hidden");
    $("grants").classList.remove("hidden");
    render(grants);
    status("unlocked (" + grants.length + " grants)", true);
  }

  async function generate() {
    adminKey = $("key").value.trim();
    let made = null;
    try {
      const answer = await call("POST", "/api/keys",
        { projects: $("projects").value, scope: $("scope").value, label: $("label").value });
      if (answer.ok) made = await answer.json();
    } catch (e) {
      made = null;
    }
    const created = $("created");
    if (made === null) {
      status("create failed", false);
      return;
    }
    const code = document.createElement("code");
    code.id = "rawkey";
    code.textContent = made.key;
    created.replaceChildren(document.createTextNode("Save now (shown once): "), code);
    await load();
  }

  async function remove(kind, key) {
    if (!window.confirm("Delete " + kind + " " + key.slice(0, 12) + "…?")) return;
    adminKey = $("key").value.trim();
    try {
      await call("DELETE", "/api/grants", { kind: kind, key: key });
    } catch (e) {
      // The listing below shows what the table holds now.
    }
    await load();
  }

  $("unlock").addEventListener("click", load);
  $("generate").addEventListener("click", generate);
})();
</script>
</body>
</html>
)PAGE";

namespace {

const Logger& logger() {
  static const Logger instance("kesto.authz_ui");
  return instance;
}

ConsoleAnswer json_answer(int status, const Value& obj) {
  return ConsoleAnswer{status, "application/json", json::dump(obj)};
}

ConsoleAnswer error_answer(int status, const std::string& message) {
  Value obj = Value::object();
  obj["error"] = message;
  return json_answer(status, obj);
}

const ConsoleAnswer& admin_required() {
  static const ConsoleAnswer answer = error_answer(401, "admin key required");
  return answer;
}

std::optional<std::string> bearer_key(const std::string& authorization) {
  static const std::string scheme = "Bearer ";
  if (authorization.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  return text::strip(std::string_view(authorization).substr(scheme.size()));
}

Value body_object(const std::string& body) {
  Value parsed = Value::parse(body.empty() ? std::string("{}") : body);
  if (!parsed.is_object()) throw TypeError("the request body is not a JSON object");
  return parsed;
}

std::string text_member(const Value& obj, const char* name, const std::string& fallback) {
  auto it = obj.find(name);
  if (it == obj.end()) return fallback;
  if (!it->is_string()) throw TypeError(std::string("the member '") + name + "' is not text");
  return it->get<std::string>();
}

std::string kinds_message() {
  std::string message = "kind must be one of (";
  for (std::size_t i = 0; i < KINDS.size(); ++i) {
    if (i) message += ", ";
    message += "'" + std::string(KINDS[i]) + "'";
  }
  return message + ")";
}

// Whether an admin of `reach` may hold or hand out rights over `projects`: an admin of every
// project over any, a project admin only over projects that are all its own ("*" never is).
bool within_reach(const AdminReach& reach, const std::set<std::string>& projects) {
  if (reach.all_projects) return true;
  if (projects.empty() || projects.count(WILDCARD)) return false;
  return std::includes(reach.projects.begin(), reach.projects.end(), projects.begin(), projects.end());
}

ConsoleAnswer beyond_reach() {
  return error_answer(403, "an admin limited to some projects can manage grants of those projects only");
}

ConsoleAnswer create_key(TableAuthzStore& store, const AdminReach& reach, const std::string& body) {
  const Value request = body_object(body);
  auto scope_it = request.find("scope");
  const bool scope_ok =
      scope_it == request.end() || (scope_it->is_string() && (*scope_it == READ || *scope_it == ADMIN));
  if (!scope_ok) return error_answer(400, "scope must be read|admin");
  const std::string scope = text_member(request, "scope", READ);
  const std::string projects = text_member(request, "projects", WILDCARD);
  const std::string label = text_member(request, "label", "");
  if (!within_reach(reach, csv(projects))) return beyond_reach();
  const std::string raw = new_key();
  const std::string hash = register_key(store, raw, projects, scope, "*", label, "admin-ui");
  Value answer = Value::object();
  answer["key"] = raw;
  answer["hash"] = hash;
  return json_answer(200, answer);
}

ConsoleAnswer delete_grant(TableAuthzStore& store, const AdminReach& reach, const std::string& body) {
  const Value request = body_object(body);
  auto kind_it = request.find("kind");
  if (kind_it == request.end() || !kind_it->is_string() ||
      std::find(KINDS.begin(), KINDS.end(), kind_it->get<std::string>()) == KINDS.end()) {
    return error_answer(400, kinds_message());
  }
  auto key_it = request.find("key");
  if (key_it == request.end() || !key_it->is_string()) throw KeyError("the delete request has no key");
  const std::string kind = kind_it->get<std::string>();
  const std::string grant_key = key_it->get<std::string>();
  const std::optional<Grant> grant = store.get(kind, grant_key);
  Value answer = Value::object();
  if (!grant) {
    answer["deleted"] = false;
    return json_answer(404, answer);
  }
  if (!within_reach(reach, grant->projects)) return beyond_reach();
  store.remove(kind, grant_key);
  answer["deleted"] = true;
  return json_answer(200, answer);
}

}  // namespace

std::optional<AdminReach> admin_reach(const TableAuthzStore& store, const std::optional<std::string>& key) {
  if (!key || key->empty()) return std::nullopt;
  if (key_listed(*key, parse_key_list(env_text("KESTO_ADMIN_API_KEYS")))) return AdminReach{true, {}};
  auto grant = store.get("apikey", hash_key(*key));
  if (!grant || grant->scope != ADMIN || !grant->enabled) return std::nullopt;
  if (grant->projects.count(WILDCARD)) return AdminReach{true, {}};
  return AdminReach{false, grant->projects};
}

bool is_admin(const TableAuthzStore& store, const std::optional<std::string>& key) {
  return admin_reach(store, key).has_value();
}

Value serialize_grants(const std::vector<Grant>& grants) {
  Value list = Value::array();
  for (const Grant& g : grants) {
    Value obj = Value::object();
    obj["kind"] = g.kind;
    obj["key"] = g.key;
    obj["key_short"] = text::length(g.key) > 12 ? text::encode(text::decode(g.key).substr(0, 12)) + "\u2026" : g.key;
    // std::set orders by bytes, which for UTF-8 is the order of code points.
    obj["projects"] = std::vector<std::string>(g.projects.begin(), g.projects.end());
    obj["scope"] = g.scope;
    obj["zones"] = std::vector<std::string>(g.zones.begin(), g.zones.end());
    obj["enabled"] = g.enabled;
    list.push_back(std::move(obj));
  }
  return list;
}

ConsoleAnswer answer_console_request(TableAuthzStore& store, const ConsoleRequest& request) {
  const auto key = bearer_key(request.authorization);
  if (request.method == "GET") {
    if (request.target == "/") return ConsoleAnswer{200, "text/html; charset=utf-8", CONSOLE_PAGE};
    if (request.target == "/api/grants") {
      const auto reach = admin_reach(store, key);
      if (!reach) return admin_required();
      // A project admin sees the grants it could have made: those within its own projects.
      std::vector<Grant> visible;
      for (Grant& grant : store.load_all()) {
        if (within_reach(*reach, grant.projects)) visible.push_back(std::move(grant));
      }
      return json_answer(200, serialize_grants(visible));
    }
    return error_answer(404, "not found");
  }
  if (request.method == "POST") {
    const auto reach = request.target == "/api/keys" ? admin_reach(store, key) : std::nullopt;
    if (!reach) return admin_required();
    return create_key(store, *reach, request.body);
  }
  if (request.method == "DELETE") {
    const auto reach = request.target == "/api/grants" ? admin_reach(store, key) : std::nullopt;
    if (!reach) return admin_required();
    return delete_grant(store, *reach, request.body);
  }
  return error_answer(501, "unsupported method");
}

// -- the server ------------------------------------------------------------------------------

struct KeyConsole::Impl {
  class Connection;

  TableAuthzStore& store;
  ConsoleLimits limits;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry{ioc};

  Impl(TableAuthzStore& s, int port, ConsoleLimits l)
      : store(s), limits(l), acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), checked_port(port))) {}

  static unsigned short checked_port(int port) {
    if (port < 0 || port > 65535) throw ValueError("port must be 0-65535, got " + std::to_string(port));
    return static_cast<unsigned short>(port);
  }

  void accept_next();

  // The answer to one request read in full, or to one that could not be read: a malformed or
  // negative Content-Length, an oversized body or broken framing is answered 400; a client
  // that went silent or away gets nothing.
  std::optional<ConsoleAnswer> answer(boost::system::error_code ec, const http::request<http::string_body>& req) {
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_content_length).category()) {
        return error_answer(400, "bad request");
      }
      return std::nullopt;
    }
    ConsoleRequest request{std::string(req.method_string()), std::string(req.target()),
                           std::string(req[http::field::authorization]), req.body()};
    try {
      return answer_console_request(store, request);
    } catch (const std::exception& e) {
      logger().error("request failed: %s", e);
      return std::nullopt;
    }
  }
};

// One request on one connection, read and answered without blocking the loop; then the
// connection is closed.
class KeyConsole::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& console, tcp::socket socket) : console_(console), stream_(std::move(socket)) {}

  void start() {
    parser_.header_limit(16 * 1024);
    parser_.body_limit(CONSOLE_BODY_LIMIT);
    // One deadline for the whole request, not for each read: a byte now and then does not
    // keep the connection.
    stream_.expires_after(console_.limits.receive);
    http::async_read(stream_, buffer_, parser_,
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->on_read(ec); });
  }

 private:
  void on_read(boost::system::error_code ec) {
    stream_.expires_never();
    std::optional<ConsoleAnswer> answer = console_.answer(ec, parser_.get());
    if (!answer) return finish();
    auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer->status),
                                                                        ec ? 11 : parser_.get().version());
    response->set(http::field::content_type, answer->content_type);
    response->keep_alive(false);
    response->body() = std::move(answer->body);
    response->prepare_payload();
    stream_.expires_after(console_.limits.send);
    http::async_write(
        stream_, *response,
        [self = shared_from_this(), response](boost::system::error_code, std::size_t) { self->finish(); });
  }

  void finish() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  Impl& console_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
};

void KeyConsole::Impl::accept_next() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or a similar passing failure: try again shortly rather than stop
      // serving or spin.
      accept_retry.expires_after(std::chrono::milliseconds(50));
      accept_retry.async_wait([this](boost::system::error_code wait_ec) {
        if (!wait_ec) accept_next();
      });
      return;
    }
    std::make_shared<Connection>(*this, std::move(socket))->start();
    accept_next();
  });
}

KeyConsole::KeyConsole(TableAuthzStore& store, int port, ConsoleLimits limits)
    : impl_(std::make_unique<Impl>(store, port, limits)) {}

KeyConsole::~KeyConsole() = default;

int KeyConsole::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void KeyConsole::run(bool stop_on_interrupt) {
  std::optional<asio::signal_set> signals;
  if (stop_on_interrupt) {
    signals.emplace(impl_->ioc, SIGINT);
    signals->async_wait([this](boost::system::error_code ec, int) {
      if (!ec) stop();
    });
  }
  impl_->accept_next();
  impl_->ioc.run();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

void KeyConsole::stop() {
  asio::post(impl_->ioc, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    impl_->accept_retry.cancel();
    impl_->ioc.stop();
  });
}

int serve(int port) {
  auto store = open_store();
  if (!store) {
    logger().error("No authz Table configured (set KESTO_AUTHZ_CONNECTION_STRING or KESTO_AUTHZ_ACCOUNT_URL).");
    return 2;
  }
  KeyConsole console(*store, port);
  logger().info("kesto key admin on http://127.0.0.1:%d  (Ctrl-C to stop)", console.port());
  console.run(true);
  return 0;
}

}  // namespace kesto::auth
