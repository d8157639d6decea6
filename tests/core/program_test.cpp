#include "kesto/core/program.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "kesto/core/cli_args.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"

namespace kesto {
namespace {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a program around `entry` with the given words after the program's name, capturing what
// reaches standard output and standard error.
Outcome run_with(const Program& program, std::vector<std::string> words = {}) {
  words.insert(words.begin(), program.name);
  std::vector<std::vector<char>> storage;
  std::vector<char*> argv;
  for (auto& w : words) storage.emplace_back(w.begin(), w.end()), storage.back().push_back('\0');
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  Outcome outcome;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  outcome.code = run_program(program, static_cast<int>(words.size()), argv.data());
  outcome.err = ::testing::internal::GetCapturedStderr();
  outcome.out = ::testing::internal::GetCapturedStdout();
  return outcome;
}

Program program_of(std::function<int(int, char**)> entry) {
  return Program{"kesto-convert", LogFormat::bare, LogLevel::info, std::move(entry)};
}

TEST(RunProgram, WhatEscapesTheEntryBecomesTheExitCode) {
  const std::string usage = "usage: kesto-convert [-h] --project PROJECT\n";
  struct Case {
    const char* what;
    std::function<int(int, char**)> entry;
    int code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a returned code", [](int, char**) { return 3; }, 3, "", ""},
      {"help",
       [&](int, char**) -> int {
         throw args::ParseExit{0, usage + "\nConverts staged files.\n", ""};
       },
       0, usage + "\nConverts staged files.\n", ""},
      {"a usage error",
       [&](int, char**) -> int {
         throw args::ParseExit{2, "", usage + "kesto-convert: error: unrecognized arguments: --bogus\n"};
       },
       2, "", usage + "kesto-convert: error: unrecognized arguments: --bogus\n"},
      {"an early end", [](int, char**) -> int { throw ExitRequest{2}; }, 2, "", ""},
      {"an early end with success", [](int, char**) -> int { throw ExitRequest{0}; }, 0, "", ""},
      {"an error of ours", [](int, char**) -> int { throw ValueError("Unknown store: 'chroma'"); }, 1, "",
       "kesto-convert: error: Unknown store: 'chroma'\n"},
      {"a standard error", [](int, char**) -> int { throw std::runtime_error("disk full"); }, 1, "",
       "kesto-convert: error: disk full\n"},
      {"an error whose text ends a line",
       [](int, char**) -> int { throw RuntimeError("exporter said:\nBUG-2291 not found\n"); }, 1, "",
       "kesto-convert: error: exporter said:\nBUG-2291 not found\n"},
      {"an error with its cause",
       [](int, char**) -> int {
         try {
           throw FileNotFoundError("/srv/kesto/staging/specs/ADR-007.md: No such file or directory");
         } catch (...) {
           std::throw_with_nested(RuntimeError("could not stage ADR-007 \u2014 Entscheidung über Speicherort"));
         }
       },
       1, "",
       "kesto-convert: error: could not stage ADR-007 \u2014 Entscheidung über Speicherort\n"
       "  caused by: /srv/kesto/staging/specs/ADR-007.md: No such file or directory\n"},
      {"something that is no exception", [](int, char**) -> int { throw 42; }, 1, "",
       "kesto-convert: stopped by an error of unknown kind\n"},
  };
  for (const auto& c : cases) {
    Outcome outcome = run_with(program_of(c.entry));
    EXPECT_EQ(outcome.code, c.code) << c.what;
    EXPECT_EQ(outcome.out, c.out) << c.what;
    EXPECT_EQ(outcome.err, c.err) << c.what;
  }
}

TEST(RunProgram, TheEntrySeesTheProcessArguments) {
  std::vector<std::string> seen;
  Program program = program_of([&](int argc, char** argv) {
    for (int i = 0; i < argc; ++i) seen.emplace_back(argv[i]);
    return 0;
  });
  EXPECT_EQ(run_with(program, {"--project", "acme-payments", "--env", "prd"}).code, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"kesto-convert", "--project", "acme-payments", "--env", "prd"}));
}

TEST(RunProgram, SetsUpTheProgramsLogLayoutBeforeTheEntryRuns) {
  Program program{"kesto-convert", LogFormat::level_message, LogLevel::info, [](int, char**) {
                    const Logger logger = get_logger("kesto.convert");
                    logger.debug("not shown at %s", "INFO");
                    logger.info("Converted %d files of US-1042", 3);
                    logger.warning("Skipped %r", "notes/Überblick.docx");
                    return 0;
                  }};
  Outcome outcome = run_with(program);
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.err, "INFO Converted 3 files of US-1042\nWARNING Skipped 'notes/Überblick.docx'\n");
}

}  // namespace
}  // namespace kesto
