#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "kesto/core/process.hpp"

namespace kesto::testing {

// The environment a test gives a kesto-* program it runs: this process's PATH, `user_home` as
// HOME, `kesto_home` as KESTO_HOME when given, the bundled fixture model for both embedders,
// reranking, query expansion and the graph's model pass off, and the sanitizers' options of
// this process, so a sanitized build checks its children too.
inline process::Environment program_environment(const std::filesystem::path& user_home,
                                                const std::optional<std::filesystem::path>& kesto_home = std::nullopt) {
  const char* path = std::getenv("PATH");
  process::Environment env = {{"PATH", path ? path : "/usr/bin:/bin"},
                              {"HOME", user_home.string()},
                              {"KESTO_EMBED_MODEL", KESTO_TEST_FIXTURES "/models/tiny-bert"},
                              {"KESTO_CODE_EMBED_MODEL", KESTO_TEST_FIXTURES "/models/tiny-bert"},
                              {"KESTO_RERANK_ENABLED", "0"},
                              {"KESTO_QUERY_EXPANSION_ENABLED", "0"},
                              {"KESTO_GRAPH_AGENTIC_MODEL", ""}};
  if (kesto_home) env["KESTO_HOME"] = kesto_home->string();
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

}  // namespace kesto::testing
