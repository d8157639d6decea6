#include "kesto/core/cli_args.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/program.hpp"
#include "support/test_support.hpp"

namespace kesto::args {
namespace {

using testing::ScopedEnv;

// The parsers below mirror real Kesto programs; the expected texts in the table were
// produced by Python 3.11's argparse running the same declarations.

Value slug(const std::string& value) {
  static const std::regex kSlug("[a-z0-9][a-z0-9-]*");
  if (!std::regex_match(value, kSlug)) {
    throw ArgumentTypeError("invalid project slug '" + value + "': use lowercase letters, digits and '-'");
  }
  return value;
}

Value size(const std::string& value) {
  static const std::regex kSize("([0-9]+)([KM]?)");
  std::smatch m;
  if (!std::regex_match(value, m, kSize)) throw ValueError(value);
  long long n = std::stoll(m[1]);
  if (m[2] == "K") n *= 1024;
  if (m[2] == "M") n *= 1024 * 1024;
  return std::to_string(n);
}

Parser ingest() {
  Parser p("kesto-ingest", "Ingest documents, bug reports and work items into the Kesto knowledge base.",
           "Run \"kesto-ingest <command> -h\" for the options of one command.");
  auto& commands = p.add_subparsers("command", true);
  Parser& specs = commands.add_parser("specs", "ingest the documents of a folder",
                                      "Ingest the documents of a folder, chunk them and store their embeddings.");
  specs.add_argument("--path").required().help("folder holding the documents");
  specs.add_argument("--project").converter("slug", slug).help("project slug the documents belong to");
  specs.add_argument("--persist-dir").metavar("DIR").help("where the index is kept");
  specs.add_argument("-e", "--env").metavar("ENV").help("environment file to load before starting");
  specs.add_argument("--agentic")
      .nargs(Nargs::Optional)
      .const_value("gpt-5-mini")
      .metavar("MODEL")
      .help(
          "let a model enrich every chunk with a summary and keywords; "
          "without MODEL the default %(const)s is used");
  specs.add_argument("--reasoning-effort")
      .choices({"minimal", "low", "medium", "high"})
      .default_value("low")
      .help("how hard the model thinks (default: %(default)s)");
  specs.add_argument("--full").store_true().help("re-ingest everything, not only changed files");
  specs.add_argument("-y", "--yes").store_true().help("do not ask for confirmation");
  Parser& bugs = commands.add_parser(
      "bugs", "ingest bug reports from the tracker",
      "Fetch bug reports from the tracker -- every open and recently closed item -- and store them with their "
      "comments; the tracker is configured in "
      "https://example.invalid/kesto/configuration/trackers/default-tracker.toml. "
      "Über-long lines wrap at the terminal width, naïvely counting characters.");
  bugs.add_argument("--since").help("only reports changed since this date");
  Parser& link = commands.add_parser("link-devops", "link a work-item tree from Azure DevOps");
  link.add_argument("--root-id").integer().required().help("id of the root work item");
  link.add_argument("--location")
      .choices({"cloud", "local"})
      .default_value("cloud")
      .help("where the DevOps server runs");
  link.add_argument("--interval").integer().default_value(3600).help("seconds between polls (default: %(default)s)");
  Parser& all =
      commands.add_parser("all", "run every configured ingester", "Run every ingester configured for %(prog)s.");
  all.add_argument("--path").hide();
  all.add_argument("--dry-run").store_true().help("only list what would run");
  return p;
}

Parser run() {
  Parser p("kesto-run", "Run a command with the Kesto environment set up.");
  p.add_argument("--timeout").integer().help("seconds before the command is stopped");
  p.add_argument("--mode").store_const("strict").default_value("lenient").help("fail on the first warning");
  p.add_argument("cmd").help("the program to run");
  p.add_argument("args").nargs(Nargs::Remainder).help("arguments passed on unchanged");
  return p;
}

Parser convert() {
  Parser p("kesto-convert");
  p.add_argument("inputs").nargs(Nargs::OneOrMore).metavar("FILE").help("files to convert");
  p.add_argument("output").nargs(Nargs::Optional).default_value("-").help("where to write (default: standard output)");
  p.add_argument("--max-size").converter("size", size).help("largest input accepted, like 10K or 2M");
  p.add_argument("--tag").nargs(Nargs::ZeroOrMore).help("tags for every converted document");
  p.add_argument("--format").choices({"markdown", "text"});
  p.add_argument("--quiet").store_true();
  return p;
}

Parser authz() {
  Parser p("kesto-authz", "Grant or revoke access to a project.");
  p.add_argument("--user").required().help("account name");
  p.add_argument("-r", "--role").required().choices({"reader", "writer", "admin"});
  p.add_argument("--project").help("project slug");
  p.add_argument("--path").help("limit to one folder");
  p.add_argument("action").choices({"grant", "revoke"});
  p.add_argument("names").nargs(Nargs::ZeroOrMore).help("extra account names");
  return p;
}

Parser admin() {
  Parser p("kesto-admin");
  p.add_argument("store").help("name of the store");
  auto& actions = p.add_subparsers("action", true);
  Parser& list = actions.add_parser("list", "list the collections of the store");
  list.add_argument("--limit").integer().default_value("10").help("at most this many (default: %(default)s)");
  Parser& drop = actions.add_parser("drop");
  drop.add_argument("collection");
  return p;
}

Parser texts() {
  Parser p("kesto-eval-with-a-long-name",
           "Compare the x-y-plane projections of run-time metrics--latency, recall and cost--against the baseline; "
           "identifiers like retrieval-augmented-generation-benchmark-suite-v2 are broken at hyphens when they must "
           "be, and so is a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p; snapshots are named like "
           "2024-01-01T10:00:00-build-12345678 there.",
           "x-y-z x-y-z x-y-z x-y-z x-y-z x-y-z x-y-z x-y-z ab--cd ab--cd ab--cd ab--cd ab--cd");
  p.add_argument("--suite").help("benchmark suite to run; see https://example.invalid/suites for the list");
  p.add_argument("-k").integer().help("neighbours");
  p.add_argument("dataset");
  p.add_argument("runs").nargs(Nargs::OneOrMore);
  return p;
}

Parser make(const std::string& name) {
  if (name == "texts") return texts();
  if (name == "ingest") return ingest();
  if (name == "run") return run();
  if (name == "convert") return convert();
  if (name == "authz") return authz();
  return admin();
}

// Python's repr() of the values the table's parsers produce (plain texts).
std::string py(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "None";
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* s = std::get_if<std::string>(&v)) return "'" + *s + "'";
  std::string out = "[";
  for (const auto& item : std::get<std::vector<std::string>>(v)) out += (out.size() > 1 ? ", '" : "'") + item + "'";
  return out + "]";
}

// ', '.join(f'{k}={v!r}' for k, v in sorted(vars(namespace).items()))
std::string dump(const ParsedArgs& args) {
  std::string out;
  for (const auto& [dest, value] : args.values()) out += (out.empty() ? "" : ", ") + dest + "=" + py(value);
  return out;
}

struct Outcome {
  int code = 0;
  std::string out;
  std::string err;
  std::string values;
};

Outcome parse(const Parser& parser, const std::vector<std::string>& argv) {
  try {
    return {0, "", "", dump(parser.parse(argv))};
  } catch (const ParseExit& exit) {
    return {exit.code, exit.out, exit.err, ""};
  }
}

struct Case {
  const char* parser;
  int columns;
  std::vector<std::string> argv;
  int code;
  const char* out;
  const char* err;
  const char* values;  // the parsed namespace when parsing succeeds
};

// clang-format off
const Case kCases[] = {
    {"ingest", 80, {}, 2, R"~()~", R"~(usage: kesto-ingest [-h] {specs,bugs,link-devops,all} ...
kesto-ingest: error: the following arguments are required: command
)~", R"~()~"},
    {"ingest", 80, {"-h"}, 0, R"~(usage: kesto-ingest [-h] {specs,bugs,link-devops,all} ...

Ingest documents, bug reports and work items into the Kesto knowledge base.

positional arguments:
  {specs,bugs,link-devops,all}
    specs               ingest the documents of a folder
    bugs                ingest bug reports from the tracker
    link-devops         link a work-item tree from Azure DevOps
    all                 run every configured ingester

options:
  -h, --help            show this help message and exit

Run "kesto-ingest <command> -h" for the options of one command.
)~", R"~()~", R"~()~"},
    {"ingest", 80, {"--he"}, 0, R"~(usage: kesto-ingest [-h] {specs,bugs,link-devops,all} ...

Ingest documents, bug reports and work items into the Kesto knowledge base.

positional arguments:
  {specs,bugs,link-devops,all}
    specs               ingest the documents of a folder
    bugs                ingest bug reports from the tracker
    link-devops         link a work-item tree from Azure DevOps
    all                 run every configured ingester

options:
  -h, --help            show this help message and exit

Run "kesto-ingest <command> -h" for the options of one command.
)~", R"~()~", R"~()~"},
    {"ingest", 80, {"specs", "-h"}, 0, R"~(usage: kesto-ingest specs [-h] --path PATH [--project PROJECT]
                          [--persist-dir DIR] [-e ENV] [--agentic [MODEL]]
                          [--reasoning-effort {minimal,low,medium,high}]
                          [--full] [-y]

Ingest the documents of a folder, chunk them and store their embeddings.

options:
  -h, --help            show this help message and exit
  --path PATH           folder holding the documents
  --project PROJECT     project slug the documents belong to
  --persist-dir DIR     where the index is kept
  -e ENV, --env ENV     environment file to load before starting
  --agentic [MODEL]     let a model enrich every chunk with a summary and
                        keywords; without MODEL the default gpt-5-mini is used
  --reasoning-effort {minimal,low,medium,high}
                        how hard the model thinks (default: low)
  --full                re-ingest everything, not only changed files
  -y, --yes             do not ask for confirmation
)~", R"~()~", R"~()~"},
    {"ingest", 60, {"specs", "--help"}, 0, R"~(usage: kesto-ingest specs [-h] --path PATH
                          [--project PROJECT]
                          [--persist-dir DIR] [-e ENV]
                          [--agentic [MODEL]]
                          [--reasoning-effort {minimal,low,medium,high}]
                          [--full] [-y]

Ingest the documents of a folder, chunk them and store
their embeddings.

options:
  -h, --help            show this help message and exit
  --path PATH           folder holding the documents
  --project PROJECT     project slug the documents belong
                        to
  --persist-dir DIR     where the index is kept
  -e ENV, --env ENV     environment file to load before
                        starting
  --agentic [MODEL]     let a model enrich every chunk
                        with a summary and keywords;
                        without MODEL the default
                        gpt-5-mini is used
  --reasoning-effort {minimal,low,medium,high}
                        how hard the model thinks
                        (default: low)
  --full                re-ingest everything, not only
                        changed files
  -y, --yes             do not ask for confirmation
)~", R"~()~", R"~()~"},
    {"ingest", 80, {"link-devops", "-h"}, 0, R"~(usage: kesto-ingest link-devops [-h] --root-id ROOT_ID
                                [--location {cloud,local}]
                                [--interval INTERVAL]

options:
  -h, --help            show this help message and exit
  --root-id ROOT_ID     id of the root work item
  --location {cloud,local}
                        where the DevOps server runs
  --interval INTERVAL   seconds between polls (default: 3600)
)~", R"~()~", R"~()~"},
    {"ingest", 80, {"all", "-h"}, 0, R"~(usage: kesto-ingest all [-h] [--dry-run]

Run every ingester configured for kesto-ingest all.

options:
  -h, --help  show this help message and exit
  --dry-run   only list what would run
)~", R"~()~", R"~()~"},
    {"ingest", 80, {"frobnicate"}, 2, R"~()~", R"~(usage: kesto-ingest [-h] {specs,bugs,link-devops,all} ...
kesto-ingest: error: argument command: invalid choice: 'frobnicate' (choose from 'specs', 'bugs', 'link-devops', 'all')
)~", R"~()~"},
    {"ingest", 80, {"--full", "specs", "--path", "docs"}, 2, R"~()~", R"~(usage: kesto-ingest [-h] {specs,bugs,link-devops,all} ...
kesto-ingest: error: unrecognized arguments: --full
)~", R"~()~"},
    {"ingest", 80, {"specs"}, 2, R"~()~", R"~(usage: kesto-ingest specs [-h] --path PATH [--project PROJECT]
                          [--persist-dir DIR] [-e ENV] [--agentic [MODEL]]
                          [--reasoning-effort {minimal,low,medium,high}]
                          [--full] [-y]
kesto-ingest specs: error: the following arguments are required: --path
)~", R"~()~"},
    {"ingest", 80, {"specs", "--path"}, 2, R"~()~", R"~(usage: kesto-ingest specs [-h] --path PATH [--project PROJECT]
                          [--persist-dir DIR] [-e ENV] [--agentic [MODEL]]
                          [--reasoning-effort {minimal,low,medium,high}]
                          [--full] [-y]
kesto-ingest specs: error: argument --path: expected one argument
)~", R"~()~"},
    {"ingest", 80, {"specs", "--path", "--full"}, 2, R"~()~", R"~(usage: kesto-ingest specs [-h] --path PATH [--project PROJECT]
                          [--persist-dir DIR] [-e ENV] [--agentic [MODEL]]
                          [--reasoning-effort {minimal,low,medium,high}]
                          [--full] [-y]
kesto-ingest specs: error: argument --path: expected one argument
)~", R"~()~"},
    {"ingest", 80, {"specs", "--path", "docs"}, 0, R"~()~", R"~()~", R"~(agentic=None, command='specs', env=None, full=False, path='docs', persist_dir=None, project=None, reasoning_effort='low', yes=False)~"},
    {"ingest", 80, {"specs", "--path=docs", "--persist-dir=/var/kesto", "-e", "prod.env", "--project", "kesto-core", "--full", "-y"}, 0, R"~()~", R"~()~", R"~(agentic=None, command='specs', env='prod.env', full=True, path='docs', persist_dir='/var/kesto', project='kesto-core', reasoning_effort='low', yes=True)~"},
    {"ingest", 80, {"specs", "--path", "docs", "-eprod.env", "-y"}, 0, R"~()~", R"~()~", R"~(agentic=None, command='specs', env='prod.env', full=False, path='docs', persist_dir=None, project=None, reasoning_effort='low', yes=True)~"},
    {"ingest", 80, {"specs", "--path", "docs", "--agentic"}, 0, R"~()~", R"~()~", R"~(agentic='gpt-5-mini', command='specs', env=None, full=False, path='docs', persist_dir=None, project=None, reasoning_effort='low', yes=False)~"},
    {"ingest", 80, {"specs", "--path", "docs", "--agentic", "--full"}, 0, R"~()~", R"~()~", R"~(agentic='gpt-5-mini', command='specs', env=None, full=True, path='docs', persist_dir=None, project=None, reasoning_effort='low', yes=False)~"},
    {"ingest", 80, {"specs", "--agentic", "-y", "--path", "docs"}, 0, R"~()~", R"~()~", R"~(agentic='gpt-5-mini', command='specs', env=None, full=False, path='docs', persist_dir=None, project=None, reasoning_effort='low', yes=True)~"},
    {"ingest", 80, {"specs", "--path", "docs", "--agentic=gpt-5"}, 0, R"~()~", R"~()~", R"~(agentic='gpt-5', command='specs', env=None, full=False, path='docs', persist_dir=None, project=None, reasoning_effort='low', yes=False)~"},
    {"ingest", 80, {"specs", "--agentic", "gpt-5", "--path", "docs"}, 0, R"~()~", R"~()~", R"~(agentic='gpt-5', command='specs', env=None, full=False, path='docs', persist_dir=None, project=None, reasoning_effort='low', yes=False)~"},
    {"ingest", 80, {"specs", "--path", "docs", "--reasoning-effort", "max"}, 2, R"~()~", R"~(usage: kesto-ingest specs [-h] --path PATH [--project PROJECT]
                          [--persist-dir DIR] [-e ENV] [--agentic [MODEL]]
                          [--reasoning-effort {minimal,low,medium,high}]
                          [--full] [-y]
kesto-ingest specs: error: argument --reasoning-effort: invalid choice: 'max' (choose from 'minimal', 'low', 'medium', 'high')
)~", R"~()~"},
    {"ingest", 80, {"specs", "--path", "docs", "--reas", "high"}, 0, R"~()~", R"~()~", R"~(agentic=None, command='specs', env=None, full=False, path='docs', persist_dir=None, project=None, reasoning_effort='high', yes=False)~"},
    {"ingest", 80, {"specs", "--p", "docs"}, 2, R"~()~", R"~(usage: kesto-ingest specs [-h] --path PATH [--project PROJECT]
                          [--persist-dir DIR] [-e ENV] [--agentic [MODEL]]
                          [--reasoning-effort {minimal,low,medium,high}]
                          [--full] [-y]
kesto-ingest specs: error: ambiguous option: --p could match --path, --project, --persist-dir
)~", R"~()~"},
    {"ingest", 80, {"specs", "--pa", "docs", "--proj", "web"}, 0, R"~()~", R"~()~", R"~(agentic=None, command='specs', env=None, full=False, path='docs', persist_dir=None, project='web', reasoning_effort='low', yes=False)~"},
    {"ingest", 80, {"specs", "--path", "docs", "--project", "Kesto_Core"}, 2, R"~()~", R"~(usage: kesto-ingest specs [-h] --path PATH [--project PROJECT]
                          [--persist-dir DIR] [-e ENV] [--agentic [MODEL]]
                          [--reasoning-effort {minimal,low,medium,high}]
                          [--full] [-y]
kesto-ingest specs: error: argument --project: invalid project slug 'Kesto_Core': use lowercase letters, digits and '-'
)~", R"~()~"},
    {"ingest", 80, {"specs", "--path", "docs", "--full=yes"}, 2, R"~()~", R"~(usage: kesto-ingest specs [-h] --path PATH [--project PROJECT]
                          [--persist-dir DIR] [-e ENV] [--agentic [MODEL]]
                          [--reasoning-effort {minimal,low,medium,high}]
                          [--full] [-y]
kesto-ingest specs: error: argument --full: ignored explicit argument 'yes'
)~", R"~()~"},
    {"ingest", 80, {"specs", "--path", "docs", "extra"}, 2, R"~()~", R"~(usage: kesto-ingest [-h] {specs,bugs,link-devops,all} ...
kesto-ingest: error: unrecognized arguments: extra
)~", R"~()~"},
    {"ingest", 80, {"specs", "--path", "docs", "--verbose"}, 2, R"~()~", R"~(usage: kesto-ingest [-h] {specs,bugs,link-devops,all} ...
kesto-ingest: error: unrecognized arguments: --verbose
)~", R"~()~"},
    {"ingest", 80, {"specs", "-yh"}, 0, R"~(usage: kesto-ingest specs [-h] --path PATH [--project PROJECT]
                          [--persist-dir DIR] [-e ENV] [--agentic [MODEL]]
                          [--reasoning-effort {minimal,low,medium,high}]
                          [--full] [-y]

Ingest the documents of a folder, chunk them and store their embeddings.

options:
  -h, --help            show this help message and exit
  --path PATH           folder holding the documents
  --project PROJECT     project slug the documents belong to
  --persist-dir DIR     where the index is kept
  -e ENV, --env ENV     environment file to load before starting
  --agentic [MODEL]     let a model enrich every chunk with a summary and
                        keywords; without MODEL the default gpt-5-mini is used
  --reasoning-effort {minimal,low,medium,high}
                        how hard the model thinks (default: low)
  --full                re-ingest everything, not only changed files
  -y, --yes             do not ask for confirmation
)~", R"~()~", R"~()~"},
    {"ingest", 80, {"specs", "--reasoning-effort", "max", "-h"}, 2, R"~()~", R"~(usage: kesto-ingest specs [-h] --path PATH [--project PROJECT]
                          [--persist-dir DIR] [-e ENV] [--agentic [MODEL]]
                          [--reasoning-effort {minimal,low,medium,high}]
                          [--full] [-y]
kesto-ingest specs: error: argument --reasoning-effort: invalid choice: 'max' (choose from 'minimal', 'low', 'medium', 'high')
)~", R"~()~"},
    {"ingest", 80, {"specs", "-h", "--reasoning-effort", "max"}, 0, R"~(usage: kesto-ingest specs [-h] --path PATH [--project PROJECT]
                          [--persist-dir DIR] [-e ENV] [--agentic [MODEL]]
                          [--reasoning-effort {minimal,low,medium,high}]
                          [--full] [-y]

Ingest the documents of a folder, chunk them and store their embeddings.

options:
  -h, --help            show this help message and exit
  --path PATH           folder holding the documents
  --project PROJECT     project slug the documents belong to
  --persist-dir DIR     where the index is kept
  -e ENV, --env ENV     environment file to load before starting
  --agentic [MODEL]     let a model enrich every chunk with a summary and
                        keywords; without MODEL the default gpt-5-mini is used
  --reasoning-effort {minimal,low,medium,high}
                        how hard the model thinks (default: low)
  --full                re-ingest everything, not only changed files
  -y, --yes             do not ask for confirmation
)~", R"~()~", R"~()~"},
    {"ingest", 80, {"link-devops"}, 2, R"~()~", R"~(usage: kesto-ingest link-devops [-h] --root-id ROOT_ID
                                [--location {cloud,local}]
                                [--interval INTERVAL]
kesto-ingest link-devops: error: the following arguments are required: --root-id
)~", R"~()~"},
    {"ingest", 80, {"link-devops", "--root-id", "abc"}, 2, R"~()~", R"~(usage: kesto-ingest link-devops [-h] --root-id ROOT_ID
                                [--location {cloud,local}]
                                [--interval INTERVAL]
kesto-ingest link-devops: error: argument --root-id: invalid int value: 'abc'
)~", R"~()~"},
    {"ingest", 80, {"link-devops", "--root-id", "42"}, 0, R"~()~", R"~()~", R"~(command='link-devops', interval=3600, location='cloud', root_id=42)~"},
    {"ingest", 80, {"link-devops", "--root-id", "-5", "--interval", " 1_000 "}, 0, R"~()~", R"~()~", R"~(command='link-devops', interval=1000, location='cloud', root_id=-5)~"},
    {"ingest", 80, {"link-devops", "--root-id", "42", "--interval=abc"}, 2, R"~()~", R"~(usage: kesto-ingest link-devops [-h] --root-id ROOT_ID
                                [--location {cloud,local}]
                                [--interval INTERVAL]
kesto-ingest link-devops: error: argument --interval: invalid int value: 'abc'
)~", R"~()~"},
    {"ingest", 80, {"link-devops", "--root-id", "42", "--location", "x"}, 2, R"~()~", R"~(usage: kesto-ingest link-devops [-h] --root-id ROOT_ID
                                [--location {cloud,local}]
                                [--interval INTERVAL]
kesto-ingest link-devops: error: argument --location: invalid choice: 'x' (choose from 'cloud', 'local')
)~", R"~()~"},
    {"ingest", 80, {"link-devops", "--root-id", "42", "--location", "it's"}, 2, R"~()~", R"~(usage: kesto-ingest link-devops [-h] --root-id ROOT_ID
                                [--location {cloud,local}]
                                [--interval INTERVAL]
kesto-ingest link-devops: error: argument --location: invalid choice: "it's" (choose from 'cloud', 'local')
)~", R"~()~"},
    {"ingest", 80, {"link-devops", "--root-id", "42", "--location", "local", "--full"}, 2, R"~()~", R"~(usage: kesto-ingest [-h] {specs,bugs,link-devops,all} ...
kesto-ingest: error: unrecognized arguments: --full
)~", R"~()~"},
    {"ingest", 80, {"all"}, 0, R"~()~", R"~()~", R"~(command='all', dry_run=False, path=None)~"},
    {"ingest", 80, {"all", "--path", "docs", "--dry-run"}, 0, R"~()~", R"~()~", R"~(command='all', dry_run=True, path='docs')~"},
    {"ingest", 40, {"specs", "-h"}, 0, R"~(usage: kesto-ingest specs [-h] --path
                          PATH
                          [--project PROJECT]
                          [--persist-dir DIR]
                          [-e ENV]
                          [--agentic [MODEL]]
                          [--reasoning-effort {minimal,low,medium,high}]
                          [--full]
                          [-y]

Ingest the documents of a folder,
chunk them and store their embeddings.

options:
  -h, --help      show this help
                  message and exit
  --path PATH     folder holding the
                  documents
  --project PROJECT
                  project slug the
                  documents belong to
  --persist-dir DIR
                  where the index is
                  kept
  -e ENV, --env ENV
                  environment file to
                  load before starting
  --agentic [MODEL]
                  let a model enrich
                  every chunk with a
                  summary and
                  keywords; without
                  MODEL the default
                  gpt-5-mini is used
  --reasoning-effort {minimal,low,medium,high}
                  how hard the model
                  thinks (default:
                  low)
  --full          re-ingest
                  everything, not only
                  changed files
  -y, --yes       do not ask for
                  confirmation
)~", R"~()~", R"~()~"},
    {"ingest", 30, {"specs", "--bogus"}, 2, R"~()~", R"~(usage: kesto-ingest specs
       [-h] --path PATH
       [--project PROJECT]
       [--persist-dir DIR]
       [-e ENV]
       [--agentic [MODEL]]
       [--reasoning-effort {minimal,low,medium,high}]
       [--full] [-y]
kesto-ingest specs: error: the following arguments are required: --path
)~", R"~()~"},
    {"ingest", 120, {"specs", "--bogus"}, 2, R"~()~", R"~(usage: kesto-ingest specs [-h] --path PATH [--project PROJECT] [--persist-dir DIR] [-e ENV] [--agentic [MODEL]]
                          [--reasoning-effort {minimal,low,medium,high}] [--full] [-y]
kesto-ingest specs: error: the following arguments are required: --path
)~", R"~()~"},
    {"ingest", 10, {"-h"}, 0, R"~(usage: kesto-ingest
       [-h]
       {specs,bugs,link-devops,all}
       ...

Ingest
documents,
bug reports
and work
items into
the Kesto
knowledge
base.

positional arguments:
  {specs,bugs,link-devops,all}
    specs
    ingest the
    documents
    of a folder
    bugs
    ingest bug
    reports
    from the
    tracker
    link-devops
    link a
    work-item
    tree from
    Azure
    DevOps
    all
    run every
    configured
    ingester

options:
  -h, --help
    show this
    help
    message and
    exit

Run "kesto-
ingest
<command>
-h" for the
options of
one
command.
)~", R"~()~", R"~()~"},
    {"run", 80, {"-h"}, 0, R"~(usage: kesto-run [-h] [--timeout TIMEOUT] [--mode] cmd ...

Run a command with the Kesto environment set up.

positional arguments:
  cmd                the program to run
  args               arguments passed on unchanged

options:
  -h, --help         show this help message and exit
  --timeout TIMEOUT  seconds before the command is stopped
  --mode             fail on the first warning
)~", R"~()~", R"~()~"},
    {"run", 80, {}, 2, R"~()~", R"~(usage: kesto-run [-h] [--timeout TIMEOUT] [--mode] cmd ...
kesto-run: error: the following arguments are required: cmd, args
)~", R"~()~"},
    {"run", 80, {"python3", "-c", "print(1)", "--timeout", "3"}, 0, R"~()~", R"~()~", R"~(args=['-c', 'print(1)', '--timeout', '3'], cmd='python3', mode='lenient', timeout=None)~"},
    {"run", 80, {"--timeout", "5", "--mode", "echo", "hi", "-x"}, 0, R"~()~", R"~()~", R"~(args=['hi', '-x'], cmd='echo', mode='strict', timeout=5)~"},
    {"run", 80, {"--", "ls", "-la"}, 0, R"~()~", R"~()~", R"~(args=['-la'], cmd='ls', mode='lenient', timeout=None)~"},
    {"run", 80, {"--timeout", "5"}, 2, R"~()~", R"~(usage: kesto-run [-h] [--timeout TIMEOUT] [--mode] cmd ...
kesto-run: error: the following arguments are required: cmd, args
)~", R"~()~"},
    {"convert", 80, {"-h"}, 0, R"~(usage: kesto-convert [-h] [--max-size MAX_SIZE] [--tag [TAG ...]]
                     [--format {markdown,text}] [--quiet]
                     FILE [FILE ...] [output]

positional arguments:
  FILE                  files to convert
  output                where to write (default: standard output)

options:
  -h, --help            show this help message and exit
  --max-size MAX_SIZE   largest input accepted, like 10K or 2M
  --tag [TAG ...]       tags for every converted document
  --format {markdown,text}
  --quiet
)~", R"~()~", R"~()~"},
    {"convert", 80, {}, 2, R"~()~", R"~(usage: kesto-convert [-h] [--max-size MAX_SIZE] [--tag [TAG ...]]
                     [--format {markdown,text}] [--quiet]
                     FILE [FILE ...] [output]
kesto-convert: error: the following arguments are required: FILE
)~", R"~()~"},
    {"convert", 80, {"a.md"}, 0, R"~()~", R"~()~", R"~(format=None, inputs=['a.md'], max_size=None, output='-', quiet=False, tag=None)~"},
    {"convert", 80, {"a.md", "b.md", "out.txt"}, 0, R"~()~", R"~()~", R"~(format=None, inputs=['a.md', 'b.md', 'out.txt'], max_size=None, output='-', quiet=False, tag=None)~"},
    {"convert", 80, {"a.md", "--tag", "x", "y", "--quiet"}, 0, R"~()~", R"~()~", R"~(format=None, inputs=['a.md'], max_size=None, output='-', quiet=True, tag=['x', 'y'])~"},
    {"convert", 80, {"a.md", "--tag"}, 0, R"~()~", R"~()~", R"~(format=None, inputs=['a.md'], max_size=None, output='-', quiet=False, tag=[])~"},
    {"convert", 80, {"--max-size", "12X", "a.md"}, 2, R"~()~", R"~(usage: kesto-convert [-h] [--max-size MAX_SIZE] [--tag [TAG ...]]
                     [--format {markdown,text}] [--quiet]
                     FILE [FILE ...] [output]
kesto-convert: error: argument --max-size: invalid size value: '12X'
)~", R"~()~"},
    {"convert", 80, {"--max-size", "2K", "a.md"}, 0, R"~()~", R"~()~", R"~(format=None, inputs=['a.md'], max_size='2048', output='-', quiet=False, tag=None)~"},
    {"convert", 80, {"a.md", "--format", "html"}, 2, R"~()~", R"~(usage: kesto-convert [-h] [--max-size MAX_SIZE] [--tag [TAG ...]]
                     [--format {markdown,text}] [--quiet]
                     FILE [FILE ...] [output]
kesto-convert: error: argument --format: invalid choice: 'html' (choose from 'markdown', 'text')
)~", R"~()~"},
    {"convert", 80, {"a.md", "--quiet", "b.md"}, 2, R"~()~", R"~(usage: kesto-convert [-h] [--max-size MAX_SIZE] [--tag [TAG ...]]
                     [--format {markdown,text}] [--quiet]
                     FILE [FILE ...] [output]
kesto-convert: error: unrecognized arguments: b.md
)~", R"~()~"},
    {"authz", 80, {"-h"}, 0, R"~(usage: kesto-authz [-h] --user USER -r {reader,writer,admin}
                   [--project PROJECT] [--path PATH]
                   {grant,revoke} [names ...]

Grant or revoke access to a project.

positional arguments:
  {grant,revoke}
  names                 extra account names

options:
  -h, --help            show this help message and exit
  --user USER           account name
  -r {reader,writer,admin}, --role {reader,writer,admin}
  --project PROJECT     project slug
  --path PATH           limit to one folder
)~", R"~()~", R"~()~"},
    {"authz", 80, {}, 2, R"~()~", R"~(usage: kesto-authz [-h] --user USER -r {reader,writer,admin}
                   [--project PROJECT] [--path PATH]
                   {grant,revoke} [names ...]
kesto-authz: error: the following arguments are required: --user, -r/--role, action, names
)~", R"~()~"},
    {"authz", 80, {"grant"}, 2, R"~()~", R"~(usage: kesto-authz [-h] --user USER -r {reader,writer,admin}
                   [--project PROJECT] [--path PATH]
                   {grant,revoke} [names ...]
kesto-authz: error: the following arguments are required: --user, -r/--role
)~", R"~()~"},
    {"authz", 80, {"grant", "--user", "ann", "-r", "reader", "bob", "cy"}, 2, R"~()~", R"~(usage: kesto-authz [-h] --user USER -r {reader,writer,admin}
                   [--project PROJECT] [--path PATH]
                   {grant,revoke} [names ...]
kesto-authz: error: unrecognized arguments: bob cy
)~", R"~()~"},
    {"authz", 80, {"--user", "ann", "-rwriter", "revoke"}, 0, R"~()~", R"~()~", R"~(action='revoke', names=[], path=None, project=None, role='writer', user='ann')~"},
    {"authz", 80, {"--user", "ann", "-r", "owner", "grant"}, 2, R"~()~", R"~(usage: kesto-authz [-h] --user USER -r {reader,writer,admin}
                   [--project PROJECT] [--path PATH]
                   {grant,revoke} [names ...]
kesto-authz: error: argument -r/--role: invalid choice: 'owner' (choose from 'reader', 'writer', 'admin')
)~", R"~()~"},
    {"authz", 80, {"--user", "ann", "-r", "admin", "delete"}, 2, R"~()~", R"~(usage: kesto-authz [-h] --user USER -r {reader,writer,admin}
                   [--project PROJECT] [--path PATH]
                   {grant,revoke} [names ...]
kesto-authz: error: argument action: invalid choice: 'delete' (choose from 'grant', 'revoke')
)~", R"~()~"},
    {"authz", 80, {"--user", "ann", "-r", "admin", "grant", "--p", "x"}, 2, R"~()~", R"~(usage: kesto-authz [-h] --user USER -r {reader,writer,admin}
                   [--project PROJECT] [--path PATH]
                   {grant,revoke} [names ...]
kesto-authz: error: ambiguous option: --p could match --project, --path
)~", R"~()~"},
    {"authz", 52, {"--bogus"}, 2, R"~()~", R"~(usage: kesto-authz [-h] --user USER -r
                   {reader,writer,admin}
                   [--project PROJECT]
                   [--path PATH]
                   {grant,revoke} [names ...]
kesto-authz: error: the following arguments are required: --user, -r/--role, action, names
)~", R"~()~"},
    {"ingest", 50, {"bugs", "-h"}, 0, R"~(usage: kesto-ingest bugs [-h] [--since SINCE]

Fetch bug reports from the tracker -- every open
and recently closed item -- and store them with
their comments; the tracker is configured in htt
ps://example.invalid/kesto/configuration/tracker
s/default-tracker.toml. Über-long lines wrap at
the terminal width, naïvely counting characters.

options:
  -h, --help     show this help message and exit
  --since SINCE  only reports changed since this
                 date
)~", R"~()~", R"~()~"},
    {"ingest", 80, {"link-devops", "--root-id", "1", "--location", "caf\303\251\011\001\302\240"}, 2, R"~()~", R"~(usage: kesto-ingest link-devops [-h] --root-id ROOT_ID
                                [--location {cloud,local}]
                                [--interval INTERVAL]
kesto-ingest link-devops: error: argument --location: invalid choice: 'café\t\x01\xa0' (choose from 'cloud', 'local')
)~", R"~()~"},
    {"admin", 80, {"-h"}, 0, R"~(usage: kesto-admin [-h] store {list,drop} ...

positional arguments:
  store        name of the store
  {list,drop}
    list       list the collections of the store

options:
  -h, --help   show this help message and exit
)~", R"~()~", R"~()~"},
    {"admin", 80, {"main", "-h"}, 0, R"~(usage: kesto-admin [-h] store {list,drop} ...

positional arguments:
  store        name of the store
  {list,drop}
    list       list the collections of the store

options:
  -h, --help   show this help message and exit
)~", R"~()~", R"~()~"},
    {"admin", 80, {"main", "drop", "-h"}, 0, R"~(usage: kesto-admin store drop [-h] collection

positional arguments:
  collection

options:
  -h, --help  show this help message and exit
)~", R"~()~", R"~()~"},
    {"admin", 80, {"main", "list"}, 0, R"~()~", R"~()~", R"~(action='list', limit=10, store='main')~"},
    {"admin", 80, {"main", "list", "--limit", "3"}, 0, R"~()~", R"~()~", R"~(action='list', limit=3, store='main')~"},
    {"admin", 80, {"main", "drop"}, 2, R"~()~", R"~(usage: kesto-admin store drop [-h] collection
kesto-admin store drop: error: the following arguments are required: collection
)~", R"~()~"},
    {"admin", 80, {"main", "drop", "logs"}, 0, R"~()~", R"~()~", R"~(action='drop', collection='logs', store='main')~"},
    {"admin", 80, {"main"}, 2, R"~()~", R"~(usage: kesto-admin [-h] store {list,drop} ...
kesto-admin: error: the following arguments are required: action
)~", R"~()~"},
    {"ingest", 35, {"specs", "--bogus"}, 2, R"~()~", R"~(usage: kesto-ingest specs
       [-h] --path PATH
       [--project PROJECT]
       [--persist-dir DIR]
       [-e ENV]
       [--agentic [MODEL]]
       [--reasoning-effort {minimal,low,medium,high}]
       [--full] [-y]
kesto-ingest specs: error: the following arguments are required: --path
)~", R"~()~"},
    {"ingest", 36, {"specs", "--bogus"}, 2, R"~()~", R"~(usage: kesto-ingest specs [-h]
                          --path
                          PATH
                          [--project PROJECT]
                          [--persist-dir DIR]
                          [-e ENV]
                          [--agentic [MODEL]]
                          [--reasoning-effort {minimal,low,medium,high}]
                          [--full]
                          [-y]
kesto-ingest specs: error: the following arguments are required: --path
)~", R"~()~"},
    {"ingest", 24, {"bugs", "-h"}, 0, R"~(usage: kesto-ingest bugs
       [-h]
       [--since SINCE]

Fetch bug reports from
the tracker -- every
open and recently
closed item -- and
store them with their
comments; the tracker
is configured in https
://example.invalid/kes
to/configuration/track
ers/default-
tracker.toml. Über-
long lines wrap at the
terminal width,
naïvely counting
characters.

options:
  -h, --help
    show this help
    message and exit
  --since SINCE
    only reports
    changed since this
    date
)~", R"~()~", R"~()~"},
    {"ingest", 33, {"bugs", "-h"}, 0, R"~(usage: kesto-ingest bugs
       [-h] [--since SINCE]

Fetch bug reports from the
tracker -- every open and
recently closed item -- and
store them with their comments;
the tracker is configured in ht
tps://example.invalid/kesto/con
figuration/trackers/default-
tracker.toml. Über-long lines
wrap at the terminal width,
naïvely counting characters.

options:
  -h, --help
           show this help
           message and exit
  --since SINCE
           only reports changed
           since this date
)~", R"~()~", R"~()~"},
    {"ingest", 41, {"bugs", "-h"}, 0, R"~(usage: kesto-ingest bugs [-h]
                         [--since SINCE]

Fetch bug reports from the tracker --
every open and recently closed item --
and store them with their comments; the
tracker is configured in https://exampl
e.invalid/kesto/configuration/trackers/
default-tracker.toml. Über-long lines
wrap at the terminal width, naïvely
counting characters.

options:
  -h, --help     show this help message
                 and exit
  --since SINCE  only reports changed
                 since this date
)~", R"~()~", R"~()~"},
    {"ingest", 66, {"bugs", "-h"}, 0, R"~(usage: kesto-ingest bugs [-h] [--since SINCE]

Fetch bug reports from the tracker -- every open and recently
closed item -- and store them with their comments; the tracker
is configured in
https://example.invalid/kesto/configuration/trackers/default-
tracker.toml. Über-long lines wrap at the terminal width,
naïvely counting characters.

options:
  -h, --help     show this help message and exit
  --since SINCE  only reports changed since this date
)~", R"~()~", R"~()~"},
    {"ingest", 100, {"bugs", "-h"}, 0, R"~(usage: kesto-ingest bugs [-h] [--since SINCE]

Fetch bug reports from the tracker -- every open and recently closed item -- and store them with
their comments; the tracker is configured in
https://example.invalid/kesto/configuration/trackers/default-tracker.toml. Über-long lines wrap at
the terminal width, naïvely counting characters.

options:
  -h, --help     show this help message and exit
  --since SINCE  only reports changed since this date
)~", R"~()~", R"~()~"},
    {"authz", 25, {"--bogus"}, 2, R"~()~", R"~(usage: kesto-authz
       [-h] --user USER
       -r
       {reader,writer,admin}
       [--project PROJECT]
       [--path PATH]
       {grant,revoke}
       [names ...]
kesto-authz: error: the following arguments are required: --user, -r/--role, action, names
)~", R"~()~"},
    {"convert", 20, {"-h"}, 0, R"~(usage: kesto-convert
       [-h]
       [--max-size MAX_SIZE]
       [--tag [TAG ...]]
       [--format {markdown,text}]
       [--quiet]
       FILE
       [FILE ...]
       [output]

positional arguments:
  FILE
    files to
    convert
  output
    where to write
    (default:
    standard
    output)

options:
  -h, --help
    show this help
    message and
    exit
  --max-size MAX_SIZE
    largest input
    accepted, like
    10K or 2M
  --tag [TAG ...]
    tags for every
    converted
    document
  --format {markdown,text}
  --quiet
)~", R"~()~", R"~()~"},
    {"run", 30, {"-h"}, 0, R"~(usage: kesto-run [-h]
                 [--timeout TIMEOUT]
                 [--mode]
                 cmd ...

Run a command with the Kesto
environment set up.

positional arguments:
  cmd   the program to run
  args  arguments passed on
        unchanged

options:
  -h, --help
        show this help
        message and exit
  --timeout TIMEOUT
        seconds before the
        command is stopped
  --mode
        fail on the first
        warning
)~", R"~()~", R"~()~"},
    {"admin", 14, {"-h"}, 0, R"~(usage: kesto-admin
       [-h]
       store
       {list,drop}
       ...

positional arguments:
  store
    name of the
    store
  {list,drop}
    list
    list the
    collections
    of the
    store

options:
  -h, --help
    show this
    help
    message and
    exit
)~", R"~()~", R"~()~"},
    {"texts", 13, {"-h"}, 0, R"~(usage: kesto-eval-with-a-long-name
       [-h]
       [--suite SUITE]
       [-k K]
       dataset
       runs
       [runs ...]

Compare the
x-y-plane
projections
of run-time
metrics--
latency,
recall and
cost--
against the
baseline;
identifiers
like
retrieval-
augmented-
generation-
benchmark-
suite-v2
are broken
at hyphens
when they
must be,
and so is
a-b-c-d-e-
f-g-h-i-j-
k-l-m-n-
o-p;
snapshots
are named
like 2024-
01-
01T10:00:00
-build-
12345678
there.

positional arguments:
  dataset
  runs

options:
  -h, --help
    show this
    help
    message and
    exit
  --suite SUITE
    benchmark
    suite to
    run; see ht
    tps://examp
    le.invalid/
    suites for
    the list
  -k K
    neighbours

x-y-z x-y-z
x-y-z x-y-z
x-y-z x-y-z
x-y-z x-y-z
ab--cd ab--
cd ab--cd
ab--cd ab--
cd
)~", R"~()~", R"~()~"},
    {"texts", 17, {"-h"}, 0, R"~(usage: kesto-eval-with-a-long-name
       [-h]
       [--suite SUITE]
       [-k K]
       dataset
       runs
       [runs ...]

Compare the
x-y-plane
projections of
run-time
metrics--
latency, recall
and cost--
against the
baseline;
identifiers
like retrieval-
augmented-
generation-
benchmark-
suite-v2 are
broken at
hyphens when
they must be,
and so is a-b-
c-d-e-f-g-h-i-
j-k-l-m-n-o-p;
snapshots are
named like 2024
-01-
01T10:00:00-
build-12345678
there.

positional arguments:
  dataset
  runs

options:
  -h, --help
    show this
    help
    message and
    exit
  --suite SUITE
    benchmark
    suite to
    run; see ht
    tps://examp
    le.invalid/
    suites for
    the list
  -k K
    neighbours

x-y-z x-y-z
x-y-z x-y-z
x-y-z x-y-z
x-y-z x-y-z ab
--cd ab--cd ab
--cd ab--cd ab
--cd
)~", R"~()~", R"~()~"},
    {"texts", 21, {"-h"}, 0, R"~(usage: kesto-eval-with-a-long-name
       [-h]
       [--suite SUITE]
       [-k K]
       dataset runs
       [runs ...]

Compare the x-y-
plane projections
of run-time metrics
--latency, recall
and cost--against
the baseline;
identifiers like
retrieval-
augmented-
generation-
benchmark-suite-v2
are broken at
hyphens when they
must be, and so is
a-b-c-d-e-f-g-h-i-
j-k-l-m-n-o-p;
snapshots are named
like 2024-01-
01T10:00:00-build-
12345678 there.

positional arguments:
  dataset
  runs

options:
  -h, --help
    show this help
    message and
    exit
  --suite SUITE
    benchmark suite
    to run; see htt
    ps://example.in
    valid/suites
    for the list
  -k K
    neighbours

x-y-z x-y-z x-y-z
x-y-z x-y-z x-y-z
x-y-z x-y-z ab--cd
ab--cd ab--cd ab--
cd ab--cd
)~", R"~()~", R"~()~"},
    {"texts", 26, {"-h"}, 0, R"~(usage: kesto-eval-with-a-long-name
       [-h]
       [--suite SUITE]
       [-k K]
       dataset runs
       [runs ...]

Compare the x-y-plane
projections of run-time
metrics--latency, recall
and cost--against the
baseline; identifiers
like retrieval-
augmented-generation-
benchmark-suite-v2 are
broken at hyphens when
they must be, and so is
a-b-c-d-e-f-g-h-i-j-k-l-
m-n-o-p; snapshots are
named like 2024-01-
01T10:00:00-build-
12345678 there.

positional arguments:
  dataset
  runs

options:
  -h, --help
    show this help
    message and exit
  --suite SUITE
    benchmark suite to
    run; see https://exa
    mple.invalid/suites
    for the list
  -k K
    neighbours

x-y-z x-y-z x-y-z x-y-z
x-y-z x-y-z x-y-z x-y-z
ab--cd ab--cd ab--cd ab
--cd ab--cd
)~", R"~()~", R"~()~"},
    {"texts", 30, {"-h"}, 0, R"~(usage: kesto-eval-with-a-long-name
       [-h] [--suite SUITE]
       [-k K]
       dataset runs
       [runs ...]

Compare the x-y-plane
projections of run-time
metrics--latency, recall and
cost--against the baseline;
identifiers like retrieval-
augmented-generation-
benchmark-suite-v2 are
broken at hyphens when they
must be, and so is a-b-c-d-
e-f-g-h-i-j-k-l-m-n-o-p;
snapshots are named like 202
4-01-01T10:00:00-build-
12345678 there.

positional arguments:
  dataset
  runs

options:
  -h, --help
        show this help
        message and exit
  --suite SUITE
        benchmark suite to
        run; see https://exa
        mple.invalid/suites
        for the list
  -k K  neighbours

x-y-z x-y-z x-y-z x-y-z
x-y-z x-y-z x-y-z x-y-z ab--
cd ab--cd ab--cd ab--cd ab--
cd
)~", R"~()~", R"~()~"},
    {"texts", 37, {"-h"}, 0, R"~(usage: kesto-eval-with-a-long-name
       [-h] [--suite SUITE] [-k K]
       dataset runs [runs ...]

Compare the x-y-plane projections
of run-time metrics--latency,
recall and cost--against the
baseline; identifiers like
retrieval-augmented-generation-
benchmark-suite-v2 are broken at
hyphens when they must be, and so
is a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p;
snapshots are named like
2024-01-01T10:00:00-build-12345678
there.

positional arguments:
  dataset
  runs

options:
  -h, --help   show this help
               message and exit
  --suite SUITE
               benchmark suite to
               run; see https://exa
               mple.invalid/suites
               for the list
  -k K         neighbours

x-y-z x-y-z x-y-z x-y-z x-y-z x-y-z
x-y-z x-y-z ab--cd ab--cd ab--cd ab
--cd ab--cd
)~", R"~()~", R"~()~"},
    {"texts", 44, {"-h"}, 0, R"~(usage: kesto-eval-with-a-long-name
       [-h] [--suite SUITE] [-k K]
       dataset runs [runs ...]

Compare the x-y-plane projections of run-
time metrics--latency, recall and cost--
against the baseline; identifiers like
retrieval-augmented-generation-benchmark-
suite-v2 are broken at hyphens when they
must be, and so is a-b-c-d-e-f-g-h-i-j-k-
l-m-n-o-p; snapshots are named like
2024-01-01T10:00:00-build-12345678 there.

positional arguments:
  dataset
  runs

options:
  -h, --help     show this help message
                 and exit
  --suite SUITE  benchmark suite to run;
                 see https://example.inval
                 id/suites for the list
  -k K           neighbours

x-y-z x-y-z x-y-z x-y-z x-y-z x-y-z x-y-z
x-y-z ab--cd ab--cd ab--cd ab--cd ab--cd
)~", R"~()~", R"~()~"},
    {"texts", 47, {"-h"}, 0, R"~(usage: kesto-eval-with-a-long-name
       [-h] [--suite SUITE] [-k K]
       dataset runs [runs ...]

Compare the x-y-plane projections of run-time
metrics--latency, recall and cost--against
the baseline; identifiers like retrieval-
augmented-generation-benchmark-suite-v2 are
broken at hyphens when they must be, and so
is a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p; snapshots
are named like
2024-01-01T10:00:00-build-12345678 there.

positional arguments:
  dataset
  runs

options:
  -h, --help     show this help message and
                 exit
  --suite SUITE  benchmark suite to run; see 
                 https://example.invalid/suit
                 es for the list
  -k K           neighbours

x-y-z x-y-z x-y-z x-y-z x-y-z x-y-z x-y-z
x-y-z ab--cd ab--cd ab--cd ab--cd ab--cd
)~", R"~()~", R"~()~"},
    {"texts", 52, {"-h"}, 0, R"~(usage: kesto-eval-with-a-long-name [-h]
                                   [--suite SUITE]
                                   [-k K]
                                   dataset runs
                                   [runs ...]

Compare the x-y-plane projections of run-time
metrics--latency, recall and cost--against the
baseline; identifiers like retrieval-augmented-
generation-benchmark-suite-v2 are broken at
hyphens when they must be, and so is a-b-c-d-e-f-
g-h-i-j-k-l-m-n-o-p; snapshots are named like
2024-01-01T10:00:00-build-12345678 there.

positional arguments:
  dataset
  runs

options:
  -h, --help     show this help message and exit
  --suite SUITE  benchmark suite to run; see
                 https://example.invalid/suites
                 for the list
  -k K           neighbours

x-y-z x-y-z x-y-z x-y-z x-y-z x-y-z x-y-z x-y-z ab
--cd ab--cd ab--cd ab--cd ab--cd
)~", R"~()~", R"~()~"},
    {"texts", 60, {"-h"}, 0, R"~(usage: kesto-eval-with-a-long-name [-h] [--suite SUITE]
                                   [-k K]
                                   dataset runs [runs ...]

Compare the x-y-plane projections of run-time metrics--
latency, recall and cost--against the baseline;
identifiers like retrieval-augmented-generation-benchmark-
suite-v2 are broken at hyphens when they must be, and so
is a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p; snapshots are named
like 2024-01-01T10:00:00-build-12345678 there.

positional arguments:
  dataset
  runs

options:
  -h, --help     show this help message and exit
  --suite SUITE  benchmark suite to run; see
                 https://example.invalid/suites for the
                 list
  -k K           neighbours

x-y-z x-y-z x-y-z x-y-z x-y-z x-y-z x-y-z x-y-z ab--cd ab
--cd ab--cd ab--cd ab--cd
)~", R"~()~", R"~()~"},
    {"texts", 80, {"-h"}, 0, R"~(usage: kesto-eval-with-a-long-name [-h] [--suite SUITE] [-k K]
                                   dataset runs [runs ...]

Compare the x-y-plane projections of run-time metrics--latency, recall and
cost--against the baseline; identifiers like retrieval-augmented-generation-
benchmark-suite-v2 are broken at hyphens when they must be, and so is a-b-c-d-
e-f-g-h-i-j-k-l-m-n-o-p; snapshots are named like
2024-01-01T10:00:00-build-12345678 there.

positional arguments:
  dataset
  runs

options:
  -h, --help     show this help message and exit
  --suite SUITE  benchmark suite to run; see https://example.invalid/suites
                 for the list
  -k K           neighbours

x-y-z x-y-z x-y-z x-y-z x-y-z x-y-z x-y-z x-y-z ab--cd ab--cd ab--cd ab--cd ab
--cd
)~", R"~()~", R"~()~"},
};
// clang-format on

TEST(CliArgs, BehavesLikeArgparse) {
  for (const Case& c : kCases) {
    std::string args;
    for (const auto& a : c.argv) args += " " + a;
    SCOPED_TRACE(std::string(c.parser) + " COLUMNS=" + std::to_string(c.columns) + ":" + args);
    ScopedEnv columns("COLUMNS", std::to_string(c.columns));
    Outcome got = parse(make(c.parser), c.argv);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.values, c.values);
  }
}

TEST(CliArgs, ErrorValuesAreQuotedLikePythonRepr) {
  ScopedEnv columns("COLUMNS", "80");
  const std::pair<std::string, std::string> cases[] = {
      {"x\xff", R"('x\udcff')"},  // a byte that is not UTF-8
      {"a\xe2\x80\x8b"
       "b",
       R"('a\u200bb')"},                           // zero-width space (format character)
      {"\xee\x80\x80", R"('\ue000')"},             // private use
      {"\xf0\x9d\x85\xb3", R"('\U0001d173')"},     // format character beyond the BMP
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},  // printable emoji stays as is
      {"tab\\x", R"('tab\\x')"},
      {"both'\"", R"('both\'"')"},
      {"\x7f\xc2\x80", R"('\x7f\x80')"},
  };
  Parser parser = ingest();
  for (const auto& [value, shown] : cases) {
    Outcome got = parse(parser, {"link-devops", "--root-id", "1", "--location", value});
    EXPECT_EQ(got.code, 2);
    EXPECT_NE(
        got.err.find("error: argument --location: invalid choice: " + shown + " (choose from 'cloud', 'local')\n"),
        std::string::npos)
        << got.err;
  }
}

TEST(CliArgs, ShortFlagsCombineAndTakeAttachedValues) {
  ScopedEnv columns("COLUMNS", "80");
  Parser p("t");
  p.add_argument("-x").store_true();
  p.add_argument("-v").store_true();
  p.add_argument("-n");
  const struct {
    std::vector<std::string> argv;
    std::string values_or_error;
  } cases[] = {
      {{"-xvn5"}, "n='5', v=True, x=True"},
      {{"-n=3"}, "n='3', v=False, x=False"},
      {{"-n", "-5"}, "n='-5', v=False, x=False"},  // a negative number is a value, not a flag
      {{"-xq"}, "t: error: argument -x: ignored explicit argument 'q'\n"},
      {{"-x=1"}, "t: error: argument -x: ignored explicit argument '1'\n"},
      {{"-n", "-x"}, "t: error: argument -n: expected one argument\n"},
  };
  for (const auto& c : cases) {
    Outcome got = parse(p, c.argv);
    if (got.code == 0) {
      EXPECT_EQ(got.values, c.values_or_error);
    } else {
      EXPECT_EQ(got.err, "usage: t [-h] [-x] [-v] [-n N]\n" + c.values_or_error);
    }
  }
}

TEST(CliArgs, IntegersAreReadLikePythonInt) {
  ScopedEnv columns("COLUMNS", "80");
  Parser p("t");
  p.add_argument("--n").integer();
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"42", 42},   {" -7\t", -7},
      {"+5", 5},    {"1_000", 1000},
      {"-0", 0},    {"007", 7},
      {"1__0", {}}, {"_1", {}},
      {"1_", {}},   {"+ 1", {}},
      {"", {}},     {"1.5", {}},
      {"0x10", {}}, {"9223372036854775807", INT64_C(9223372036854775807)},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    Outcome got = parse(p, {"--n", text});
    if (expected) {
      EXPECT_EQ(got.values, "n=" + std::to_string(*expected));
    } else {
      EXPECT_EQ(got.err, "usage: t [-h] [--n N]\nt: error: argument --n: invalid int value: '" + text + "'\n");
    }
  }
}

TEST(CliArgs, TextDefaultOfAnIntegerIsConvertedOnlyWhenUsed) {
  ScopedEnv columns("COLUMNS", "80");
  Parser p("t");
  p.add_argument("--limit").integer().default_value("x");
  EXPECT_EQ(parse(p, {"--limit", "4"}).values, "limit=4");
  EXPECT_EQ(parse(p, {}).err, "usage: t [-h] [--limit LIMIT]\nt: error: argument --limit: invalid int value: 'x'\n");
}

TEST(CliArgs, HelpTextExpandsPercentFields) {
  ScopedEnv columns("COLUMNS", "80");
  Parser p("t");
  p.add_argument("--ratio").default_value("0.5").help(
      "share kept, 100%% keeps all (default: %(default)s, type %(type)s, %(prog)s)");
  EXPECT_EQ(p.format_help(),
            "usage: t [-h] [--ratio RATIO]\n\noptions:\n  -h, --help     show this help message and exit\n"
            "  --ratio RATIO  share kept, 100% keeps all (default: 0.5, type None, t)\n");
}

TEST(CliArgs, ChosenSubcommandBringsItsHandlerAndTag) {
  ScopedEnv columns("COLUMNS", "80");
  Parser top("kesto-admin");
  top.set_tag(1);
  auto& commands = top.add_subparsers("command", true);
  Parser& list = commands.add_parser("list", "list collections");
  list.add_argument("--limit").integer().default_value(5);
  list.set_handler([](const ParsedArgs& a) { return static_cast<int>(a.get_int("limit")); }).set_tag(2);
  Parser& drop = commands.add_parser("drop", "drop a collection");
  drop.add_subparsers("what", true).add_parser("index", "drop the index").set_tag(3);
  commands.add_parser("all", "everything");

  ParsedArgs listed = top.parse({"list", "--limit", "7"});
  ASSERT_TRUE(listed.handler());
  EXPECT_EQ(listed.handler()(listed), 7);
  EXPECT_EQ(listed.tag(), 2);
  EXPECT_EQ(listed.subcommand(), "list");
  EXPECT_EQ(listed.get_string("command"), "list");

  ParsedArgs dropped = top.parse({"drop", "index"});
  EXPECT_FALSE(dropped.handler());
  EXPECT_EQ(dropped.tag(), 3);
  EXPECT_EQ(dropped.subcommands(), (std::vector<std::string>{"drop", "index"}));
  EXPECT_EQ(dropped.get_string("what"), "index");

  EXPECT_EQ(top.parse({"all"}).tag(), 1);  // nothing closer: the top parser's tag

  EXPECT_EQ(parse(top, {"drop", "index", "--x"}).err,
            "usage: kesto-admin [-h] {list,drop,all} ...\nkesto-admin: error: unrecognized arguments: --x\n");
  EXPECT_EQ(parse(top, {"drop"}).err,
            "usage: kesto-admin drop [-h] {index} ...\n"
            "kesto-admin drop: error: the following arguments are required: what\n");
  EXPECT_EQ(parse(top, {"drop", "index", "-h"}).out,
            "usage: kesto-admin drop index [-h]\n\noptions:\n  -h, --help  show this help message and exit\n");
}

TEST(CliArgs, TellsGivenValuesFromDefaults) {
  Parser parser = ingest();
  ParsedArgs link = parser.parse({"link-devops", "--root-id", "42", "--interval", "3600"});
  EXPECT_TRUE(link.given("command"));
  EXPECT_TRUE(link.given("root_id"));
  EXPECT_TRUE(link.given("interval"));  // given, even though equal to the default
  EXPECT_FALSE(link.given("location"));
  EXPECT_EQ(link.get_string("location"), "cloud");

  ParsedArgs specs = parser.parse({"specs", "--path", "docs", "--agentic"});
  EXPECT_TRUE(specs.given("agentic"));
  EXPECT_EQ(specs.get_string("agentic"), "gpt-5-mini");
  EXPECT_FALSE(specs.given("full"));
  EXPECT_FALSE(specs.get_bool("full"));

  ParsedArgs converted = convert().parse({"a.md"});
  EXPECT_TRUE(converted.given("inputs"));
  EXPECT_FALSE(converted.given("output"));  // took no string: its default
  EXPECT_EQ(converted.get_string("output"), "-");
  EXPECT_EQ(converted.get_list("inputs"), std::vector<std::string>{"a.md"});
}

TEST(CliArgs, TypedAccessRefusesOtherKinds) {
  ParsedArgs a = ingest().parse({"specs", "--path", "docs"});
  EXPECT_TRUE(a.contains("project"));
  EXPECT_FALSE(a.has("project"));
  EXPECT_TRUE(a.has("path"));
  EXPECT_EQ(a.get_optional_string("project"), std::nullopt);
  EXPECT_EQ(a.get_optional_string("path"), "docs");
  EXPECT_THROW(a.get_string("project"), TypeError);  // None is not text
  EXPECT_THROW(a.get_int("path"), TypeError);
  EXPECT_THROW(a.get_optional_int("path"), TypeError);
  EXPECT_THROW(a.get_list("path"), TypeError);
  EXPECT_THROW(a.get_bool("no_such_thing"), KeyError);
  EXPECT_FALSE(a.contains("help"));  // -h stores nothing

  ParsedArgs link = ingest().parse({"link-devops", "--root-id", "-3"});
  EXPECT_EQ(link.get_int("root_id"), -3);
  EXPECT_EQ(link.get_optional_int("root_id"), -3);
}

TEST(CliArgs, RefusesInvalidDeclarations) {
  Parser p("t");
  p.add_argument("--path");
  EXPECT_THROW(p.add_argument("-p", "--path"), ValueError);
  EXPECT_THROW(p.add_argument("-h"), ValueError);  // -h/--help is always declared
  EXPECT_THROW(p.add_argument("-x", "y"), ValueError);
  EXPECT_THROW(p.add_argument("--"), ValueError);
  EXPECT_THROW(p.add_argument(""), ValueError);
  EXPECT_THROW(p.add_argument("name").required(), TypeError);
  EXPECT_THROW(p.add_argument("other").dest("x"), ValueError);
  EXPECT_THROW(p.add_argument("--n").nargs(Nargs::OneOrMore).integer(), ValueError);
  EXPECT_THROW(p.add_argument("--m").integer().nargs(Nargs::ZeroOrMore), ValueError);
  EXPECT_THROW(p.add_argument("--s").store_true().nargs(Nargs::Optional), ValueError);
  auto& commands = p.add_subparsers();
  commands.add_parser("a");
  EXPECT_THROW(commands.add_parser("a"), ValueError);
  EXPECT_THROW(p.add_subparsers(), ValueError);
}

TEST(CliArgs, ConverterExceptionsOtherThanRefusalsPassThrough) {
  Parser p("t");
  p.add_argument("--x").converter("boom", [](const std::string&) -> Value { throw RuntimeError("disk on fire"); });
  EXPECT_THROW(p.parse({"--x", "1"}), RuntimeError);
}

// A program's main parses by the parser and lets its help and refusals reach the program shell,
// which prints their texts and returns their codes.
TEST(CliArgs, ProgramShellPrintsParseExitsAndReturnsTheirCodes) {
  ScopedEnv columns("COLUMNS", "80");
  const Parser p = run();
  ParsedArgs parsed;
  const Program program{"kesto-run", LogFormat::bare, LogLevel::info, [&](int argc, char** argv) {
                          parsed = p.parse(argc, argv);
                          return 0;
                        }};
  auto run_with = [&](std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome outcome;
    outcome.code = run_program(program, static_cast<int>(words.size()), argv.data());
    outcome.err = ::testing::internal::GetCapturedStderr();
    outcome.out = ::testing::internal::GetCapturedStdout();
    return outcome;
  };
  const Outcome bad = run_with({"kesto-run", "--timeout", "x", "ls"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("kesto-run: error: argument --timeout: invalid int value: 'x'"), std::string::npos) << bad.err;
  const Outcome help = run_with({"kesto-run", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, p.format_help());
  EXPECT_EQ(help.err, "");
  const Outcome good = run_with({"kesto-run", "ls", "-l"});
  EXPECT_EQ(good.code, 0);
  EXPECT_EQ(parsed.get_string("cmd"), "ls");
  EXPECT_EQ(parsed.get_list("args"), std::vector<std::string>{"-l"});
}

}  // namespace
}  // namespace kesto::args

namespace kesto::args {
namespace {
namespace append_tests {

Parser show_parser() {
  Parser p("kesto-authz");
  auto& commands = p.add_subparsers("command", true);
  auto& show = commands.add_parser("show", "Compute a caller's effective permissions.");
  show.add_argument("--subject");
  show.add_argument("--group").append().help("Repeatable.");
  return p;
}

TEST(ArgumentAppend, EachUseAddsOneValueInOrder) {
  const Parser p = show_parser();
  ParsedArgs none = p.parse(std::vector<std::string>{"show"});
  EXPECT_FALSE(none.has("group"));
  EXPECT_FALSE(none.given("group"));

  ParsedArgs two =
      p.parse(std::vector<std::string>{"show", "--group", "platform-eng", "--subject", "u-17", "--group=Ärzte-Team"});
  EXPECT_TRUE(two.given("group"));
  EXPECT_EQ(two.get_list("group"), (std::vector<std::string>{"platform-eng", "Ärzte-Team"}));

  // The same value twice stays twice, as argparse keeps it.
  ParsedArgs repeated = p.parse(std::vector<std::string>{"show", "--group", "ops", "--group", "ops"});
  EXPECT_EQ(repeated.get_list("group"), (std::vector<std::string>{"ops", "ops"}));
}

TEST(ArgumentAppend, UsageAndRefusals) {
  const Parser p = show_parser();
  try {
    p.parse(std::vector<std::string>{"show", "--group"});
    ADD_FAILURE() << "a --group without a value was accepted";
  } catch (const ParseExit& e) {
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.err,
              "usage: kesto-authz show [-h] [--subject SUBJECT] [--group GROUP]\n"
              "kesto-authz show: error: argument --group: expected one argument\n");
  }
  Parser q("prog");
  EXPECT_THROW(q.add_argument("name").append(), ValueError);
}

TEST(ArgumentAppend, ExtendsACopyOfAListDefault) {
  Parser p("prog");
  p.add_argument("--tag").append().default_value(std::vector<std::string>{"base"});
  EXPECT_EQ(p.parse(std::vector<std::string>{}).get_list("tag"), (std::vector<std::string>{"base"}));
  EXPECT_EQ(p.parse(std::vector<std::string>{"--tag", "x"}).get_list("tag"), (std::vector<std::string>{"base", "x"}));
  // The default itself was not extended by the run before.
  EXPECT_EQ(p.parse(std::vector<std::string>{"--tag", "y"}).get_list("tag"), (std::vector<std::string>{"base", "y"}));
}

}  // namespace append_tests
}  // namespace
}  // namespace kesto::args
