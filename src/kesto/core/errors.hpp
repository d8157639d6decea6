#pragma once

// The error kinds of the system. Every error raised by Kesto code is one of these (or derives
// from one), so callers can catch by category the way the command lines and the server do:
// a refused value is a ValueError, an unknown key a KeyError, a failed step a RuntimeError.
// what() is the message exactly as users see it.
//
// An error that keeps another as its cause is thrown with std::throw_with_nested; use
// error_chain() to print the whole chain.

#include <stdexcept>
#include <string>

namespace kesto {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  // The category name as the command lines report it ("ValueError", "KeyError", ...).
  virtual const char* kind() const noexcept { return "Error"; }
};

#define KESTO_ERROR_KIND(Name, Base)                             \
  class Name : public Base {                                     \
   public:                                                       \
    explicit Name(const std::string& message) : Base(message) {} \
    const char* kind() const noexcept override { return #Name; } \
  }

KESTO_ERROR_KIND(ValueError, Error);
KESTO_ERROR_KIND(KeyError, Error);
KESTO_ERROR_KIND(TypeError, Error);
KESTO_ERROR_KIND(RuntimeError, Error);
KESTO_ERROR_KIND(OSError, Error);
KESTO_ERROR_KIND(FileNotFoundError, OSError);
KESTO_ERROR_KIND(PermissionError, OSError);
KESTO_ERROR_KIND(NotImplementedError, RuntimeError);
KESTO_ERROR_KIND(TimeoutError, OSError);
// A component or back end that cannot be loaded.
KESTO_ERROR_KIND(ImportError, Error);
// Bytes that are not valid UTF-8.
KESTO_ERROR_KIND(UnicodeDecodeError, ValueError);

// Raises the OSError kind that matches errno (FileNotFoundError for ENOENT, PermissionError for
// EACCES/EPERM, OSError otherwise), with "<what>: <strerror>" as its message.
[[noreturn]] void raise_os_error(int errnum, const std::string& what);

// "Kind: message" of the error and, one per line, of every nested cause.
std::string error_chain(const std::exception& error);

// The category name of any exception: kind() for ours, "Error" for others.
std::string error_kind(const std::exception& error);

}  // namespace kesto
