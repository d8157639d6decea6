#include "kesto/cli/authz_cli.hpp"

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

#include "kesto/auth/key_console.hpp"
#include "kesto/auth/key_service.hpp"
#include "kesto/auth/resolver.hpp"
#include "kesto/auth/table_store.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"

namespace kesto::cli {

namespace {

using auth::ADMIN;
using auth::READ;

const Logger& logger() {
  static const Logger instance("kesto.authz");
  return instance;
}

// The stream keys given as "-" are read from, for the run in progress.
std::istream* key_input = &std::cin;

// A key as given, or for "-" the first line of standard input without its line break, so that
// a key never has to appear in the process list or the shell history. An empty line ends the
// run with 1 when a key is required, rather than storing or deleting the grant of "".
std::string raw_key_of(const std::string& given, bool required = true) {
  if (given != "-") return given;
  std::string line;
  std::getline(*key_input, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty() && required) {
    std::cerr << "no key on standard input\n";
    throw ExitRequest{1};
  }
  return line;
}

std::shared_ptr<auth::TableAuthzStore> open_table() {
  auth::AuthzConfig cfg = auth::AuthzConfig::from_env();
  if (!cfg.account_url && !cfg.connection_string) {
    logger().error(
        "Set KESTO_AUTHZ_ACCOUNT_URL or KESTO_AUTHZ_CONNECTION_STRING (and optionally KESTO_AUTHZ_TABLE, default "
        "'kestoauthz').");
    throw ExitRequest{2};
  }
  return std::make_shared<auth::TableAuthzStore>(cfg);
}

void validate(const std::string& projects, const std::string& scope) {
  if (scope != READ && scope != ADMIN) {
    std::cerr << "scope must be '" << READ << "' or '" << ADMIN << "', got " << repr(Value(scope)) << "\n";
    throw ExitRequest{1};
  }
  if (text::strip(projects).empty()) {
    std::cerr << "--projects is required (use '*' for all)\n";
    throw ExitRequest{1};
  }
}

std::string who() {
  if (auto name = env_nonempty("USERNAME")) return *name;
  if (auto name = env_nonempty("USER")) return *name;
  return "kesto-authz";
}

// The names as --projects and --zones take them: comma-separated, in order.
std::string list_form(const std::set<std::string>& names) {
  return text::join(std::vector<std::string>(names.begin(), names.end()), ",");
}

std::string optional_text(const args::ParsedArgs& a, const std::string& dest) {
  return a.get_optional_string(dest).value_or("");
}

int cmd_list(const args::ParsedArgs&) {
  auto store = open_table();
  std::vector<auth::Grant> grants = store->load_all();
  std::sort(grants.begin(), grants.end(), [](const auth::Grant& x, const auth::Grant& y) {
    return std::tie(x.kind, x.key) < std::tie(y.kind, y.key);
  });
  for (const auth::Grant& g : grants) {
    std::cout << text::ljust(g.kind, 7) << " " << text::ljust(g.key, 40) << " projects=" << list_form(g.projects)
              << " scope=" << g.scope << " zones=" << list_form(g.zones) << (g.enabled ? "" : " (disabled)") << "\n";
  }
  return 0;
}

int put_row(const args::ParsedArgs& a, const std::string& kind, const std::string& key) {
  const std::string projects = a.get_string("projects");
  const std::string scope = a.get_string("scope");
  validate(projects, scope);
  auto store = open_table();
  const std::string zones = a.get_string("zones");
  const bool disabled = a.get_bool("disabled");
  store->put(kind, key, auth::GrantRow{projects, scope, zones, !disabled, who(), optional_text(a, "note")});
  std::cout << (disabled ? "disabled" : "set") << " " << kind << " " << repr(Value(key)) << ": projects=" << projects
            << " scope=" << scope << " zones=" << zones << "\n";
  return 0;
}

int cmd_add_key(const args::ParsedArgs& a) {
  const std::string projects = a.get_string("projects");
  const std::string scope = a.get_string("scope");
  validate(projects, scope);
  const std::string key = auth::new_key();
  auto store = open_table();
  const std::string label = optional_text(a, "label");
  auth::register_key(*store, key, projects, scope, a.get_string("zones"), label, who());
  std::cout << "API key created \u2014 store it now, it is NOT recoverable:\n"
            << "  " << key << "\n"
            << "(label=" << repr(Value(label)) << " projects=" << projects << " scope=" << scope << ")\n";
  return 0;
}

int cmd_register_key(const args::ParsedArgs& a) {
  const std::string projects = a.get_string("projects");
  const std::string scope = a.get_string("scope");
  validate(projects, scope);
  auto store = open_table();
  const std::string key = raw_key_of(a.get_string("key"));
  auth::register_key(*store, key, projects, scope, a.get_string("zones"), optional_text(a, "label"), who());
  std::cout << "registered existing key (hash stored): projects=" << projects << " scope=" << scope << "\n";
  return 0;
}

int cmd_remove(const args::ParsedArgs& a) {
  const std::string kind = a.get_string("kind");
  std::string key = a.get_string("key");
  if (kind == "apikey" && a.get_bool("raw_key")) key = auth::hash_key(raw_key_of(key));
  auto store = open_table();
  // Reporting a row that was never there as removed would hide a mistyped key.
  if (!store->get(kind, key)) {
    std::cerr << "no " << kind << " grant " << repr(Value(key)) << " to remove\n";
    return 1;
  }
  store->remove(kind, key);
  std::cout << "removed " << kind << " " << repr(Value(key)) << "\n";
  return 0;
}

int cmd_show(const args::ParsedArgs& a) {
  auto store = open_table();
  auth::AuthzResolver resolver(store, 1);
  std::optional<std::string> key_hash;
  if (auto key = a.get_optional_string("key"); key && !key->empty()) {
    const std::string raw = raw_key_of(*key, false);
    if (!raw.empty()) key_hash = auth::hash_key(raw);
  }
  std::vector<std::string> groups;
  if (a.has("group")) groups = a.get_list("group");
  const auth::Effective eff = resolver.resolve(key_hash, a.get_optional_string("subject"), groups);
  std::cout << "effective permissions:\n"
            << "  projects: " << (eff.projects.empty() ? std::string("NONE (denied)") : list_form(eff.projects)) << "\n"
            << "  zones:    " << (eff.zones.empty() ? std::string("none") : list_form(eff.zones)) << "\n"
            << "  admin:    " << (eff.admin ? "yes" : "no") << "\n";
  return eff.is_empty() ? 1 : 0;
}

int cmd_serve(const args::ParsedArgs& a) {
  return auth::serve(static_cast<int>(a.get_int("port")));
}

void grant_flags(args::Parser& p) {
  p.add_argument("--projects").required().help("'*' or comma list, e.g. projA,projB");
  p.add_argument("--scope").required().choices({READ, ADMIN});
  p.add_argument("--zones").default_value(std::string("*")).help("'*' or comma list of axes");
  p.add_argument("--disabled").store_true();
  p.add_argument("--note").default_value(std::string(""));
}

}  // namespace

args::Parser build_authz_parser() {
  args::Parser parser("kesto-authz", "Manage the multi-tenant authz map (F27).");
  auto& commands = parser.add_subparsers("command", true);

  commands.add_parser("list", "List all grants.").set_handler(cmd_list);

  auto& set_group = commands.add_parser("set-group", "Upsert a group\u2192projects grant (the base).");
  set_group.add_argument("group");
  grant_flags(set_group);
  set_group.set_handler([](const args::ParsedArgs& a) { return put_row(a, "group", a.get_string("group")); });

  auto& set_user = commands.add_parser("set-user", "Upsert a per-user override grant.");
  set_user.add_argument("subject");
  grant_flags(set_user);
  set_user.set_handler([](const args::ParsedArgs& a) { return put_row(a, "user", a.get_string("subject")); });

  auto& add_key = commands.add_parser("add-key", "Generate a new API key (prints once) and store its hash.");
  add_key.add_argument("--label").default_value(std::string(""));
  grant_flags(add_key);
  add_key.set_handler(cmd_add_key);

  auto& register_key = commands.add_parser("register-key", "Store the hash of an EXISTING API key.");
  register_key.add_argument("--key").required().help("The existing API key, or - to read it from standard input.");
  register_key.add_argument("--label").default_value(std::string(""));
  grant_flags(register_key);
  register_key.set_handler(cmd_register_key);

  auto& remove = commands.add_parser("remove", "Delete a grant row.");
  remove.add_argument("kind").choices({"group", "user", "apikey"});
  remove.add_argument("key").help("group-id | subject | sha256(key) (or raw key with --raw-key)");
  remove.add_argument("--raw-key")
      .store_true()
      .help("Treat key as a raw apikey and hash it (a key of - is read from standard input).");
  remove.set_handler(cmd_remove);

  auto& show = commands.add_parser("show", "Compute a caller's effective permissions.");
  show.add_argument("--subject");
  show.add_argument("--group").append().help("Repeatable.");
  show.add_argument("--key").help("Raw API key to resolve (- reads it from standard input).");
  show.set_handler(cmd_show);

  auto& serve = commands.add_parser("serve", "Local (127.0.0.1) admin UI for key management (B4).");
  serve.add_argument("--port").integer().default_value(std::int64_t{8765});
  serve.set_handler(cmd_serve);
  return parser;
}

int run_authz(const std::vector<std::string>& args, std::istream& in) {
  key_input = &in;
  const args::Parser parser = build_authz_parser();
  const args::ParsedArgs parsed = parser.parse(args);
  return parsed.handler()(parsed);
}

Program authz_program() {
  return {"kesto-authz", LogFormat::bare, LogLevel::info,
          [](int argc, char** argv) { return run_authz(std::vector<std::string>(argv + 1, argv + argc), std::cin); }};
}

}  // namespace kesto::cli
