#include "kesto/core/errors.hpp"

#include <cerrno>
#include <cstring>

namespace kesto {

void raise_os_error(int errnum, const std::string& what) {
  std::string message = what + ": " + std::strerror(errnum);
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      throw FileNotFoundError(message);
    case EACCES:
    case EPERM:
      throw PermissionError(message);
    default:
      throw OSError(message);
  }
}

std::string error_kind(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return ours->kind();
  return "Error";
}

namespace {
void append_chain(const std::exception& error, std::string& out) {
  if (!out.empty()) out += "\n";
  out += error_kind(error) + ": " + error.what();
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    append_chain(cause, out);
  } catch (...) {
  }
}
}  // namespace

std::string error_chain(const std::exception& error) {
  std::string out;
  append_chain(error, out);
  return out;
}

}  // namespace kesto
