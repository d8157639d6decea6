#include "kesto/mcp/tool_registry.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/mcp/jsonrpc.hpp"

namespace kesto::mcp {

namespace {

Logger logger() {
  return get_logger("kesto.mcp.tools");
}

const char* schema_type(ParamType type) {
  switch (type) {
    case ParamType::text:
      return "string";
    case ParamType::integer:
      return "integer";
    case ParamType::boolean:
      return "boolean";
    case ParamType::map:
      return "object";
  }
  return "string";
}

const char* type_words(ParamType type) {
  switch (type) {
    case ParamType::text:
      return "a string";
    case ParamType::integer:
      return "an integer";
    case ParamType::boolean:
      return "a boolean";
    case ParamType::map:
      return "an object";
  }
  return "a value";
}

// "expand_graph" -> "Expand Graph".
std::string title_of(std::string_view name) {
  std::string title;
  bool start = true;
  for (char c : name) {
    if (c == '_') {
      title.push_back(' ');
      start = true;
    } else {
      title.push_back(start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
      start = false;
    }
  }
  return title;
}

bool valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

// The integer that `text` spells exactly: an optional "-" and decimal digits, nothing else, within
// the 64-bit range.
std::optional<std::int64_t> integer_literal(const std::string& text) {
  const std::size_t digits = !text.empty() && text.front() == '-' ? 1 : 0;
  if (text.size() == digits || text.size() - digits > 19) return std::nullopt;
  for (std::size_t i = digits; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  try {
    return std::stoll(text);
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

// The argument converted to the parameter's type, or none when it does not fit. An integer
// parameter also takes a floating-point number with an integral value (5.0), as JSON clients
// written in languages with one number type send them, and a string that is exactly an integer
// literal ("5"), as form-driven clients send the value of an integer-or-null field.
std::optional<Value> coerce(const Param& param, const Value& value) {
  if (value.is_null()) {
    if (param.accepts_null) return Value();
    return std::nullopt;
  }
  switch (param.type) {
    case ParamType::text:
      if (value.is_string()) return value;
      return std::nullopt;
    case ParamType::boolean:
      if (value.is_boolean()) return value;
      return std::nullopt;
    case ParamType::map:
      if (value.is_object()) return value;
      return std::nullopt;
    case ParamType::integer:
      if (value.is_number_integer()) {
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::nullopt;
        }
        return Value(value.get<std::int64_t>());
      }
      if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.007199254740992e15) {
          return Value(static_cast<std::int64_t>(d));
        }
      }
      if (value.is_string()) {
        if (auto parsed = integer_literal(value.get<std::string>())) return Value(*parsed);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

std::string refusal(const Param& param) {
  std::string what = "parameter '" + param.name + "' must be " + type_words(param.type);
  if (param.accepts_null) what += " or null";
  return what;
}

Value text_content(std::string text) {
  Value item = Value::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Value content = Value::array();
  content.push_back(std::move(item));
  return content;
}

}  // namespace

const Value& ToolArguments::value(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) throw KeyError("no parameter named " + std::string(name));
  return *it;
}

std::string ToolArguments::text(std::string_view name) const {
  const Value& v = value(name);
  if (!v.is_string()) throw TypeError("parameter " + std::string(name) + " is not a string");
  return v.get<std::string>();
}

std::optional<std::string> ToolArguments::optional_text(std::string_view name) const {
  if (is_null(name)) return std::nullopt;
  return text(name);
}

std::int64_t ToolArguments::integer(std::string_view name) const {
  const Value& v = value(name);
  if (!v.is_number_integer()) throw TypeError("parameter " + std::string(name) + " is not an integer");
  return v.get<std::int64_t>();
}

std::optional<std::int64_t> ToolArguments::optional_integer(std::string_view name) const {
  if (is_null(name)) return std::nullopt;
  return integer(name);
}

bool ToolArguments::boolean(std::string_view name) const {
  const Value& v = value(name);
  if (!v.is_boolean()) throw TypeError("parameter " + std::string(name) + " is not a boolean");
  return v.get<bool>();
}

const Value& ToolArguments::map(std::string_view name) const {
  static const Value empty = Value::object();
  const Value& v = value(name);
  if (v.is_null()) return empty;
  if (!v.is_object()) throw TypeError("parameter " + std::string(name) + " is not an object");
  return v;
}

void ToolRegistry::add(ToolSpec spec) {
  if (!valid_tool_name(spec.name)) throw ValueError("invalid tool name: \"" + spec.name + "\"");
  if (index_.count(spec.name)) throw ValueError("tool already registered: " + spec.name);
  if (!spec.handler) throw ValueError("tool " + spec.name + " has no handler");
  std::set<std::string> seen;
  for (const Param& param : spec.params) {
    if (param.name.empty() || !seen.insert(param.name).second) {
      throw ValueError("tool " + spec.name + ": empty or repeated parameter name \"" + param.name + "\"");
    }
    if (param.default_value && !coerce(param, *param.default_value)) {
      throw ValueError("tool " + spec.name + ": default of '" + param.name + "' does not fit its type");
    }
  }
  index_.emplace(spec.name, tools_.size());
  tools_.push_back(std::move(spec));
}

bool ToolRegistry::contains(std::string_view name) const {
  return index_.find(name) != index_.end();
}

const ToolSpec* ToolRegistry::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &tools_[it->second];
}

Value ToolRegistry::input_schema(const ToolSpec& spec) {
  Value properties = Value::object();
  Value required = Value::array();
  for (const Param& param : spec.params) {
    Value property = Value::object();
    Value type_schema = Value::object();
    type_schema["type"] = schema_type(param.type);
    if (param.type == ParamType::map) type_schema["additionalProperties"] = true;
    if (param.accepts_null) {
      Value null_schema = Value::object();
      null_schema["type"] = "null";
      property["anyOf"] = Value::array({type_schema, null_schema});
    } else {
      property = type_schema;
    }
    if (param.default_value) property["default"] = *param.default_value;
    property["title"] = title_of(param.name);
    if (!param.description.empty()) property["description"] = param.description;
    properties[param.name] = std::move(property);
    if (param.required()) required.push_back(param.name);
  }
  Value schema = Value::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

Value ToolRegistry::list() const {
  Value tools = Value::array();
  for (const ToolSpec& spec : tools_) {
    Value tool = Value::object();
    tool["name"] = spec.name;
    tool["description"] = spec.description;
    tool["inputSchema"] = input_schema(spec);
    tools.push_back(std::move(tool));
  }
  Value result = Value::object();
  result["tools"] = std::move(tools);
  return result;
}

Value ToolRegistry::bind_arguments(const ToolSpec& spec, const Value& arguments) {
  Value bound = Value::object();
  for (const Param& param : spec.params) {
    auto given = arguments.is_object() ? arguments.find(param.name) : arguments.end();
    if (!arguments.is_object() || given == arguments.end()) {
      if (!param.default_value) throw ValueError("missing required parameter '" + param.name + "'");
      bound[param.name] = *param.default_value;
      continue;
    }
    std::optional<Value> value = coerce(param, *given);
    if (!value) throw ValueError(refusal(param));
    if (param.max_chars > 0 && value->is_string()) {
      const std::string& text = value->get_ref<const std::string&>();
      // Code points are the bytes that do not continue a UTF-8 sequence.
      const auto chars = static_cast<std::size_t>(std::count_if(
          text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
      if (chars > param.max_chars) {
        throw ValueError("parameter '" + param.name + "' is " + std::to_string(chars) + " characters long; at most " +
                         std::to_string(param.max_chars) + " are accepted");
      }
    }
    bound[param.name] = std::move(*value);
  }
  return bound;
}

Value ToolRegistry::call(std::string_view name, const Value& arguments, const RequestContext& context) const {
  const ToolSpec* spec = find(name);
  if (!spec) throw jsonrpc::RpcError(jsonrpc::invalid_params, "Unknown tool: " + std::string(name));
  if (!arguments.is_null() && !arguments.is_object()) {
    throw jsonrpc::RpcError(jsonrpc::invalid_params, "Tool arguments must be an object");
  }
  Value bound;
  try {
    bound = bind_arguments(*spec, arguments);
  } catch (const ValueError& e) {
    return tool_error_result("Invalid arguments for tool " + spec->name + ": " + e.what());
  }
  Value result;
  try {
    result = spec->handler(ToolArguments(std::move(bound)), context);
  } catch (const std::exception& e) {
    logger().warning("Tool %s failed — %s", spec->name, e.what());
    return tool_error_result(e.what());
  } catch (...) {
    logger().warning("Tool %s failed — unknown error", spec->name);
    return tool_error_result("Error executing tool " + spec->name);
  }
  if (!result.is_object()) {
    logger().error("Tool %s returned a %s instead of a map", spec->name, result.type_name());
    return tool_error_result("Error executing tool " + spec->name + ": it returned no map");
  }
  json::Style style;
  style.indent = 2;
  style.ensure_ascii = false;
  style.strict = true;
  Value reply = Value::object();
  reply["content"] = text_content(json::dump(result, style));
  reply["structuredContent"] = std::move(result);
  reply["isError"] = false;
  return reply;
}

Value tool_error_result(std::string_view message) {
  Value reply = Value::object();
  reply["content"] = text_content(std::string(message));
  reply["isError"] = true;
  return reply;
}

}  // namespace kesto::mcp
