#pragma once

// The command-line parser of every Kesto program. Its behaviour is that of Python 3.11's
// argparse with the default HelpFormatter: the same usage synopsis (wrapped the same way),
// the same help layout, the same error lines ("prog: error: ...") and the same exit codes
// (2 for an error, 0 for -h/--help). Scripts and users depend on those texts, so any change
// here must keep them byte for byte.
//
// Building a parser:
//
//   Parser parser("kesto-ingest", "Ingest documents into the knowledge base.");
//   auto& commands = parser.add_subparsers("command", true);
//   Parser& specs = commands.add_parser("specs", "ingest the documents of a folder");
//   specs.add_argument("--path").required().help("folder holding the documents");
//   specs.add_argument("--agentic").nargs(Nargs::Optional).const_value("gpt-5-mini").metavar("MODEL");
//   specs.add_argument("-y", "--yes").store_true().help("do not ask for confirmation");
//   specs.set_handler(run_specs);
//   ParsedArgs args = parser.parse(argc, argv);  // help and refusals reach run_program
//   return args.handler()(args);
//
// Thread safety: building a parser (add_argument, the Argument setters, add_subparsers,
// add_parser, set_handler, set_tag) is not thread-safe. Once built, a Parser may be used for
// parse() and the format functions from several threads at once; they only read it (and the
// COLUMNS environment variable, so don't change the environment meanwhile).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kesto/core/errors.hpp"

namespace kesto::args {

// One parsed value, the way argparse's namespace would hold it: None (std::monostate), a
// switch (bool), an integer, a text, or a list of texts (arguments that take several values).
using Value = std::variant<std::monostate, bool, std::int64_t, std::string, std::vector<std::string>>;

// Thrown by a converter to refuse a value with its own reason; the error line then reads
// "argument --project: <reason>" (argparse's ArgumentTypeError).
KESTO_ERROR_KIND(ArgumentTypeError, Error);

// Turns one command-line string into a value. To refuse it, throw ArgumentTypeError (the
// reason is shown as is), or kesto::ValueError / kesto::TypeError / std::invalid_argument /
// std::out_of_range (shown as "invalid <type name> value: '<string>'"). Any other exception
// leaves parse() unchanged. For an argument taking a list, the converter must return a text.
using Converter = std::function<Value(const std::string&)>;

// How many command-line strings an argument takes (argparse's nargs).
enum class Nargs {
  One,         // exactly one (the default); the value is a single item
  Optional,    // '?': zero or one; a flag given alone stores its const_value
  ZeroOrMore,  // '*': a list
  OneOrMore,   // '+': a list of at least one
  Remainder,   // argparse.REMAINDER: every string left, options included, as a list
};

// How parsing ended without a result: with help (code 0, text in out) or with an error
// (code 2, usage and "prog: error: ..." in err). The caller prints and exits with code.
struct ParseExit {
  int code = 0;
  std::string out;
  std::string err;
};

class ParsedArgs;
class Parser;
class Subparsers;

// What a program runs for the chosen (sub)command.
using Handler = std::function<int(const ParsedArgs&)>;

// One declared argument, returned by Parser::add_argument; the setters return *this so
// they chain. Setters that would make the argument invalid throw kesto::ValueError or
// kesto::TypeError (a programming error, like argparse raising at add_argument).
class Argument {
 public:
  // The help text; "%(default)s", "%(const)s", "%(choices)s", "%(metavar)s", "%(dest)s",
  // "%(prog)s", "%(type)s", "%(required)s" and "%(nargs)s" are expanded and "%%" is a
  // literal '%', as argparse does. Without help the argument is listed with no text.
  Argument& help(std::string text);
  // Parsed as usual but left out of the usage and the help (argparse.SUPPRESS as help).
  Argument& hide();
  // The placeholder in usage and help; by default the upper-cased dest for a flag and the
  // dest for a positional, or "{a,b}" when there are choices.
  Argument& metavar(std::string name);
  // Where the value is stored; by default derived from the first long flag (or the first
  // flag) with the leading dashes removed and '-' turned into '_'. Throws kesto::ValueError
  // for a positional, whose name is its dest.
  Argument& dest(std::string name);
  // A flag that must be given. Throws kesto::TypeError for a positional (they are required
  // unless their nargs allows none).
  Argument& required(bool on = true);
  // The only values accepted (compared after conversion, so only text values can match).
  Argument& choices(std::vector<std::string> allowed);
  // The value when the argument is not given (None unless set). A text default of an
  // integer or converted argument is converted when it is used, as argparse does.
  Argument& default_value(Value value);
  // How many strings the argument takes. Throws kesto::ValueError for a switch or
  // store_const argument, and for a list count on an integer argument.
  Argument& nargs(Nargs count);
  // The value stored by a flag with Nargs::Optional given without a value.
  Argument& const_value(Value value);
  // Values are integers, read like Python's int(): surrounding whitespace, a sign and
  // '_' between digits are allowed. Throws kesto::ValueError if the nargs take a list.
  Argument& integer();
  // Values go through `convert`; type_name names it in "invalid <type_name> value" errors.
  Argument& converter(std::string type_name, Converter convert);
  // A switch: takes no value, stores true when given, false otherwise (store_true).
  Argument& store_true();
  // A repeatable flag: each use adds its one value to a list of texts (argparse's append);
  // the default (None unless set) when never given. Throws kesto::ValueError for a positional.
  Argument& append();
  // Takes no value and stores `value` when given (store_const); None otherwise.
  Argument& store_const(Value value);

 private:
  friend class Parser;
  friend class Subparsers;
  friend struct ParserAccess;

  enum class Action { Store, StoreConst, Append, Help, Subparsers };
  enum class Type { Text, Integer, Custom };
  // Nargs plus the counts only the parser itself uses: none (switches, help) and
  // "a subcommand name and everything after it".
  enum class Count { One, Optional, ZeroOrMore, OneOrMore, Remainder, Zero, Command };

  Argument() = default;
  bool is_positional() const { return option_strings_.empty(); }
  bool is_required() const;
  bool takes_list() const;

  std::vector<std::string> option_strings_;
  std::string dest_;
  bool dest_suppressed_ = false;
  Action action_ = Action::Store;
  Count count_ = Count::One;
  Value const_;
  Value default_;
  bool default_set_ = false;
  bool default_suppressed_ = false;
  Type type_ = Type::Text;
  std::string type_name_;
  Converter convert_;
  std::optional<std::vector<std::string>> choices_;
  bool required_ = false;
  std::optional<std::string> help_;
  bool hidden_ = false;
  std::optional<std::string> metavar_;
  const Subparsers* subparsers_ = nullptr;
};

// The subcommands of a parser (argparse's add_subparsers result).
class Subparsers {
 public:
  // Adds the subcommand `name` with its own parser, whose prog is the parent's prog (and the
  // positionals declared before the subcommands) followed by name. With `help` the
  // subcommand is listed under the parent's choices in its help; `description` is shown in
  // the subcommand's own help. Throws kesto::ValueError if the name is already used.
  // The returned reference stays valid as long as the top parser.
  Parser& add_parser(const std::string& name, std::optional<std::string> help = std::nullopt,
                     std::optional<std::string> description = std::nullopt);

 private:
  friend class Parser;
  friend struct ParserAccess;

  std::string prog_prefix_;
  std::vector<std::pair<std::string, std::unique_ptr<Parser>>> parsers_;
  // One help entry per subcommand added with help, listed under the choices.
  std::vector<std::unique_ptr<Argument>> listed_;
};

// Arguments as parsed: the value of every dest (argparse's namespace), which of them came
// from the command line, and the chosen subcommand with its handler and tag.
class ParsedArgs {
 public:
  // Whether dest has an entry at all (every declared dest has one, None when unset).
  bool contains(const std::string& dest) const;
  // Whether dest holds something other than None.
  bool has(const std::string& dest) const;
  // Whether dest was set from the command line rather than from its default (a positional
  // counts only when it took at least one string).
  bool given(const std::string& dest) const;

  // The value of dest. Throws kesto::KeyError for an unknown dest.
  const Value& get(const std::string& dest) const;
  // The value as the given kind. Throw kesto::KeyError for an unknown dest and
  // kesto::TypeError when the value is of another kind (None included).
  const std::string& get_string(const std::string& dest) const;
  std::int64_t get_int(const std::string& dest) const;
  bool get_bool(const std::string& dest) const;
  const std::vector<std::string>& get_list(const std::string& dest) const;
  // As above, but None gives std::nullopt.
  std::optional<std::string> get_optional_string(const std::string& dest) const;
  std::optional<std::int64_t> get_optional_int(const std::string& dest) const;

  // Every dest with its value, like vars(namespace).
  const std::map<std::string, Value>& values() const { return values_; }

  // The names of the chosen subcommands, outermost first; empty without subcommands.
  const std::vector<std::string>& subcommands() const { return subcommands_; }
  // The innermost chosen subcommand, "" if none.
  std::string subcommand() const { return subcommands_.empty() ? std::string() : subcommands_.back(); }
  // The handler and tag of the innermost chosen parser that has one, else the top parser's;
  // an empty function / std::nullopt when none was set.
  const Handler& handler() const { return handler_; }
  std::optional<int> tag() const { return tag_; }

 private:
  friend struct ParserAccess;
  std::map<std::string, Value> values_;
  std::set<std::string> given_;
  std::vector<std::string> subcommands_;
  Handler handler_;
  std::optional<int> tag_;
};

// A program's parser, with -h/--help already declared.
class Parser {
 public:
  // prog is the program name used in usage and error lines; description and epilog are
  // shown (re-wrapped) before and after the argument lists of the help.
  explicit Parser(std::string prog, std::optional<std::string> description = std::nullopt,
                  std::optional<std::string> epilog = std::nullopt);
  ~Parser();
  Parser(Parser&&) noexcept;
  Parser& operator=(Parser&&) noexcept;
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Declares an argument: one name not starting with '-' is a positional (the name is its
  // dest); otherwise every name is a flag ("-x" short, "--name" long). Throws
  // kesto::ValueError for an empty name, a flag already declared, a flag that does not
  // start with '-' or several positional names. The reference stays valid as long as the
  // parser.
  template <typename... Names>
  Argument& add_argument(const Names&... names) {
    return add_argument_names(std::vector<std::string>{std::string(names)...});
  }
  Argument& add_argument_names(std::vector<std::string> names);

  // Declares the subcommands, stored under dest; when required, giving none is an error.
  // Throws kesto::ValueError when called twice.
  Subparsers& add_subparsers(const std::string& dest = "command", bool required = true);

  // What the program runs when this parser is the innermost one chosen (see ParsedArgs).
  Parser& set_handler(Handler handler);
  Parser& set_tag(int tag);

  const std::string& prog() const { return prog_; }

  // "usage: ...\n", wrapped at the terminal width.
  std::string format_usage() const;
  // The whole -h text.
  std::string format_help() const;

  // Parses args (without the program name). Throws ParseExit for help and for errors;
  // exceptions other than the refusals listed at Converter pass through unchanged.
  // The terminal width is COLUMNS when it is a positive integer, otherwise the width of
  // the terminal on standard output, otherwise 80.
  ParsedArgs parse(const std::vector<std::string>& args) const;
  ParsedArgs parse(int argc, const char* const* argv) const;

 private:
  friend class Subparsers;
  friend struct ParserAccess;

  std::string prog_;
  std::optional<std::string> description_;
  std::optional<std::string> epilog_;
  std::vector<std::unique_ptr<Argument>> actions_;
  std::vector<std::pair<std::string, Argument*>> option_string_actions_;
  bool has_negative_number_optionals_ = false;
  std::unique_ptr<Subparsers> subparsers_;
  Handler handler_;
  std::optional<int> tag_;
};

// An integer read from text as Python's int() reads it in base 10: surrounding whitespace, a
// sign and single '_' between digits are allowed. None for any other text and for a value
// beyond the 64-bit range.
std::optional<std::int64_t> python_int(std::string_view text);

}  // namespace kesto::args
