#include "kesto/core/program.hpp"

#include <cstdio>
#include <iostream>

#include "kesto/core/cli_args.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/errors.hpp"

namespace kesto {

namespace {

void report_error(const std::string& text) {
  std::cerr << text;
  if (text.empty() || text.back() != '\n') std::cerr << '\n';
}

// One "  caused by: <what>" line per nested cause of `error`, innermost last.
void append_causes(const std::exception& error, std::string& out) {
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    if (out.back() != '\n') out += '\n';
    out += std::string("  caused by: ") + cause.what();
    append_causes(cause, out);
  } catch (...) {
  }
}

// "<program>: error: <what>" and its causes: the words of the error, without the name of its
// kind, which tells a user nothing.
std::string error_lines(const std::string& program, const std::exception& error) {
  std::string out = program + ": error: " + error.what();
  append_causes(error, out);
  return out;
}

int run_entry(const Program& program, int argc, char** argv) {
  try {
    return program.entry(argc, argv);
  } catch (const args::ParseExit& exit) {
    std::cout << exit.out << std::flush;
    std::cerr << exit.err << std::flush;
    return exit.code;
  } catch (const ExitRequest& request) {
    return request.code;
  } catch (const std::exception& error) {
    report_error(error_lines(program.name, error));
    return 1;
  } catch (...) {
    report_error(program.name + ": stopped by an error of unknown kind");
    return 1;
  }
}

}  // namespace

int run_program(const Program& program, int argc, char** argv) {
  set_env("ORT_DISABLE_TELEMETRY", "1");
  configure_logging(program.log_format, program.log_level);
  const int code = run_entry(program, argc, argv);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  return code;
}

}  // namespace kesto
