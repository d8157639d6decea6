#pragma once

// Tool declarations and the registry that lists and calls them. A tool is declared once: its
// name, description, ordered typed parameters and handler. The same declaration gives the
// input schema that tools/list shows and the checks that tools/call applies to arguments.
//
//   ToolRegistry tools;
//   tools.add({"query_specs", "Semantic search across the project specs.",
//              {Param::text("question"), Param::integer("k").nullable().defaults(nullptr)},
//              [](const ToolArguments& args, const RequestContext& ctx) {
//                return Value{{"question", args.text("question")}};
//              }});

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto/core/value.hpp"
#include "kesto/mcp/context.hpp"

namespace kesto::mcp {

enum class ParamType { text, integer, boolean, map };

// One declared parameter. Built with the named constructors and the chained setters.
struct Param {
  std::string name;
  ParamType type = ParamType::text;
  std::string description;
  // Whether null is accepted besides a value of the type.
  bool accepts_null = false;
  // The value used when the argument is left out; a parameter without one is required.
  std::optional<Value> default_value;
  // For a text: the most characters (code points) accepted; 0: no limit beyond the message's.
  std::size_t max_chars = 0;

  static Param text(std::string name) { return Param{std::move(name), ParamType::text, {}, false, std::nullopt}; }
  static Param integer(std::string name) { return Param{std::move(name), ParamType::integer, {}, false, std::nullopt}; }
  static Param boolean(std::string name) { return Param{std::move(name), ParamType::boolean, {}, false, std::nullopt}; }
  static Param map(std::string name) { return Param{std::move(name), ParamType::map, {}, false, std::nullopt}; }

  Param& nullable() {
    accepts_null = true;
    return *this;
  }
  Param& defaults(Value value) {
    default_value = std::move(value);
    return *this;
  }
  Param& at_most_chars(std::size_t limit) {
    max_chars = limit;
    return *this;
  }
  Param& describe(std::string text) {
    description = std::move(text);
    return *this;
  }
  bool required() const { return !default_value.has_value(); }
};

// The checked arguments of one call: every declared parameter present, in declaration order,
// with its default filled in. The typed readers throw kesto::TypeError when asked for a
// parameter of another type and kesto::KeyError for an undeclared name.
class ToolArguments {
 public:
  explicit ToolArguments(Value values) : values_(std::move(values)) {}

  const Value& all() const { return values_; }
  const Value& value(std::string_view name) const;
  bool is_null(std::string_view name) const { return value(name).is_null(); }

  std::string text(std::string_view name) const;
  std::optional<std::string> optional_text(std::string_view name) const;
  std::int64_t integer(std::string_view name) const;
  std::optional<std::int64_t> optional_integer(std::string_view name) const;
  bool boolean(std::string_view name) const;
  // A map parameter (an object); an empty object for null.
  const Value& map(std::string_view name) const;

 private:
  Value values_;
};

// A tool's body: takes the checked arguments and the request's context and returns a map
// (a JSON object). Any exception it throws becomes a tool result with isError true whose text
// is the exception's message.
using ToolHandler = std::function<Value(const ToolArguments&, const RequestContext&)>;

struct ToolSpec {
  std::string name;
  std::string description;
  std::vector<Param> params;
  ToolHandler handler;
  // A long-running tool: the stdio transport runs it on a worker thread so that other
  // requests are served meanwhile, and the HTTP transport answers it as an event stream with
  // keep-alive comments.
  bool long_running = false;
};

class ToolRegistry {
 public:
  // Registers a tool after the others. Throws kesto::ValueError for an empty or invalid name
  // (1 to 128 characters of letters, digits, "_", "-" and "."), a name already registered, a
  // parameter name used twice, a default of the wrong type, or a missing handler.
  // Not thread safe: register every tool before serving.
  void add(ToolSpec spec);

  bool contains(std::string_view name) const;
  const ToolSpec* find(std::string_view name) const;
  const std::vector<ToolSpec>& tools() const { return tools_; }

  // The tools/list result: {"tools": [{"name", "description", "inputSchema"}...]} in
  // registration order.
  Value list() const;

  // The JSON Schema of a tool's arguments: an object with the parameters as properties in
  // declaration order and the required ones listed.
  static Value input_schema(const ToolSpec& spec);

  // Runs tools/call for `name` with the call's "arguments" value (null when absent) and
  // returns the call result: {"content": [{"type": "text", "text": ...}],
  // "structuredContent": map, "isError": false}, or {"content": [...], "isError": true} when
  // the arguments are refused or the handler throws. The handler receives `context` as its
  // argument. Throws jsonrpc::RpcError (invalid params) for an unknown tool or arguments that
  // are not an object. Thread safe once registration is over.
  Value call(std::string_view name, const Value& arguments, const RequestContext& context) const;

  // Checks and completes the arguments of a call as call() does; throws kesto::ValueError
  // naming the first refused parameter.
  static Value bind_arguments(const ToolSpec& spec, const Value& arguments);

 private:
  std::vector<ToolSpec> tools_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// An error result of tools/call carrying `message` as its text.
Value tool_error_result(std::string_view message);

}  // namespace kesto::mcp
