#pragma once
// Settings of a store whose reranker names a folder without model files: loading it fails at
// once, without any network, and the failure is what a warm-up or a search reports.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kesto/core/config.hpp"
#include "kesto/core/value.hpp"

namespace kesto::testing {

inline Settings unusable_reranker_settings(const std::filesystem::path& store, const std::filesystem::path& model) {
  std::vector<std::pair<std::string, Value>> values{{"persist_dir", store.string()},
                                                    {"project", "atlas"},
                                                    {"embed_model", KESTO_TEST_FIXTURES "/models/tiny-bert"},
                                                    {"code_embed_model", ""},
                                                    {"rerank_enabled", true},
                                                    {"rerank_model", model.string()},
                                                    {"query_expansion_enabled", false}};
  return Settings::build(SettingsSources{values, std::vector<std::filesystem::path>{}});
}

}  // namespace kesto::testing
