#include "kesto/mcp/jsonrpc.hpp"

#include "kesto/core/json.hpp"

namespace kesto::mcp::jsonrpc {

namespace {

bool valid_id(const Value& id) {
  return id.is_string() || id.is_number();
}

}  // namespace

Value make_result(const Value& id, Value result) {
  Value message = Value::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["result"] = std::move(result);
  return message;
}

Value make_error(const Value& id, int code, std::string_view message, const Value& data) {
  Value error = Value::object();
  error["code"] = code;
  error["message"] = std::string(message);
  if (!data.is_null()) error["data"] = data;
  Value reply = Value::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = std::move(error);
  return reply;
}

MessageKind classify(const Value& message, std::string* problem) {
  auto invalid = [&](const char* why) {
    if (problem) *problem = why;
    return MessageKind::invalid;
  };
  if (!message.is_object()) return invalid("a message must be a JSON object");
  auto version = message.find("jsonrpc");
  if (version == message.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return invalid("\"jsonrpc\" must be \"2.0\"");
  }
  auto method = message.find("method");
  auto id = message.find("id");
  if (method != message.end()) {
    if (!method->is_string()) return invalid("\"method\" must be a string");
    auto params = message.find("params");
    if (params != message.end() && !params->is_object() && !params->is_array()) {
      return invalid("\"params\" must be an object or an array");
    }
    if (id == message.end()) return MessageKind::notification;
    if (!valid_id(*id)) return invalid("\"id\" must be a string or a number");
    return MessageKind::request;
  }
  bool has_result = message.contains("result");
  bool has_error = message.contains("error");
  if (has_result != has_error && id != message.end()) return MessageKind::response;
  return invalid("a message needs a \"method\", or a \"result\" or \"error\" with an \"id\"");
}

Value id_of(const Value& message) {
  if (!message.is_object()) return Value();
  auto id = message.find("id");
  if (id == message.end() || !valid_id(*id)) return Value();
  return *id;
}

Value parse(std::string_view text, int max_depth) {
  json::ParseOptions options;
  options.max_depth = max_depth;
  options.verbatim_number_key = "id";
  return json::parse(text, options);
}

std::string to_wire(const Value& message) {
  json::Style style;
  style.ensure_ascii = false;
  style.item_separator = ",";
  style.key_separator = ":";
  style.strict = true;
  return json::dump(message, style);
}

}  // namespace kesto::mcp::jsonrpc
