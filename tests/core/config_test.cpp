#include <gtest/gtest.h>

#include "kesto/core/config.hpp"
#include "kesto/core/paths.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::IsolatedHomeTest;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class SettingsTest : public IsolatedHomeTest {
 protected:
  stdfs::path home_env() const { return user.path() / ".kesto/.env"; }

  // The reason reported for `field` when loading fails, or "" when it loads.
  static std::string refusal(const std::string& field) {
    try {
      load_settings();
    } catch (const SettingsValidationError& e) {
      for (const auto& [name, reason] : e.errors()) {
        if (name == field) return reason;
      }
      return "(other field refused) " + std::string(e.what());
    }
    return "";
  }
};

TEST_F(SettingsTest, DefaultsWithNothingSet) {
  Settings s = load_settings();
  EXPECT_EQ(Settings::field_names().size(), 59u);
  EXPECT_EQ(Settings::field_names().front(), "store");
  EXPECT_EQ(Settings::field_names().back(), "answer_model");
  EXPECT_EQ(s.store, "lance");
  EXPECT_EQ(s.pipeline, "default");
  EXPECT_EQ(s.persist_dir, (user.path() / ".kesto/data").string());
  EXPECT_EQ(s.project, "demo-project");
  EXPECT_EQ(s.environment, "dev");
  EXPECT_EQ(s.bugs_collection, "bug_memory");
  EXPECT_EQ(s.code_embed_model, std::optional<std::string>("jinaai/jina-embeddings-v2-base-code"));
  EXPECT_EQ(s.graph_dir, std::nullopt);
  EXPECT_EQ(s.chunk_size, 512);
  EXPECT_EQ(s.chunk_overlap, 64);
  EXPECT_EQ(s.top_k, 3);
  EXPECT_TRUE(s.graph_enabled);
  EXPECT_FALSE(s.wrap_untrusted);
  EXPECT_EQ(s.ghmodels_reasoning_effort, "medium");
  EXPECT_EQ(s.azure_openai_api_version, "2025-04-01-preview");
  EXPECT_EQ(s.get("top_k"), 3);
  EXPECT_TRUE(s.get("graph_dir").is_null());
  EXPECT_THROW(s.get("env"), KeyError);
}

struct FieldCase {
  const char* variable;
  const char* value;
  const char* field;
  bool accepted;
  const char* reason_part;  // refused: a text the reason must contain
};

void PrintTo(const FieldCase& c, std::ostream* os) {
  *os << c.variable << "=" << c.value;
}

class SettingsFieldTest : public SettingsTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(SettingsFieldTest, ConvertsChecksAndReports) {
  const auto& c = GetParam();
  ScopedEnv env(c.variable, std::string(c.value));
  std::string reason = refusal(c.field);
  if (c.accepted) {
    EXPECT_EQ(reason, "");
  } else {
    EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;
  }
}

constexpr const char* kSlugRule = ": must be lowercase, start with a letter, max 32 chars, and contain only [a-z0-9-].";

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsFieldTest,
    ::testing::Values(
        FieldCase{"KESTO_PROJECT", "My-Project", "project", false, "Invalid project slug 'My-Project'"},
        FieldCase{"KESTO_PROJECT", "My-Project", "project", false, kSlugRule},
        FieldCase{"KESTO_PROJECT", "a", "project", true, ""}, FieldCase{"KESTO_PROJECT", "abc-", "project", true, ""},
        FieldCase{"KESTO_PROJECT", "abcdefghijklmnopqrstuvwxyz012345", "project", true, ""},
        FieldCase{"KESTO_PROJECT", "abcdefghijklmnopqrstuvwxyz0123456", "project", false, "Invalid project slug"},
        FieldCase{"KESTO_PROJECT", "1abc", "project", false, "Invalid project slug"},
        FieldCase{"KESTO_PROJECT", "my_proj", "project", false, "Invalid project slug"},
        FieldCase{"KESTO_PROJECT", "abc\n", "project", false, "Invalid project slug 'abc\\n'"},
        FieldCase{"KESTO_ENVIRONMENT", "v2-rc1", "environment", true, ""},
        FieldCase{"KESTO_ENVIRONMENT", "sprint-42", "environment", true, ""},
        FieldCase{"KESTO_ENVIRONMENT", "PRD", "environment", false,
                  "Invalid environment 'PRD': must be lowercase, start with a letter, max 32 chars, and contain only "
                  "[a-z0-9-]. Standard environments: dev, col, pre, prd. Custom slugs (e.g. 'v2-rc1', 'sprint-42') "
                  "are also accepted."},
        FieldCase{"KESTO_BUGS_COLLECTION", "bug_memory", "bugs_collection", true, ""},
        FieldCase{"KESTO_BUGS_COLLECTION", "bugs2", "bugs_collection", false,
                  "Collection axis 'bugs2' must be lowercase letters/underscore only."},
        FieldCase{"KESTO_SPECS_COLLECTION", "Bugs", "specs_collection", false, "Collection axis 'Bugs'"},
        FieldCase{"KESTO_CHUNK_SIZE", "0", "chunk_size", false, "greater than 0"},
        FieldCase{"KESTO_CHUNK_SIZE", "abc", "chunk_size", false, "valid integer"},
        FieldCase{"KESTO_CHUNK_SIZE", "1.5", "chunk_size", false, "valid integer"},
        FieldCase{"KESTO_CHUNK_SIZE", "1_000", "chunk_size", false, "valid integer"},
        FieldCase{"KESTO_CHUNK_SIZE", "", "chunk_size", false, "valid integer"},
        FieldCase{"KESTO_CHUNK_SIZE", " 256 ", "chunk_size", true, ""},
        FieldCase{"KESTO_CHUNK_OVERLAP", "0", "chunk_overlap", true, ""},
        FieldCase{"KESTO_CHUNK_OVERLAP", "-1", "chunk_overlap", false, "greater than or equal to 0"},
        FieldCase{"KESTO_QUERY_CACHE_TTL", "0", "query_cache_ttl", true, ""},
        FieldCase{"KESTO_INGEST_DOCUMENT_MAX_CHARS", "0", "ingest_document_max_chars", true, ""},
        FieldCase{"KESTO_TOP_K", "0", "top_k", false, "greater than 0"},
        FieldCase{"KESTO_STORE", "lance", "store", true, ""},
        FieldCase{"KESTO_STORE", "Lance", "store", false, "Input should be 'lance'"},
        FieldCase{"KESTO_STORE", "chroma", "store", false, "Input should be 'lance'"},
        FieldCase{"KESTO_PIPELINE", "other", "pipeline", false, "Input should be 'default' or 'llamaindex'"},
        FieldCase{"KESTO_AUTH_MODE", "basic", "auth_mode", false, "Input should be 'none', 'api-key' or 'oidc'"},
        FieldCase{"KESTO_WRITE_BACK", "direct", "write_back", true, ""},
        FieldCase{"KESTO_DEVOPS_WRITE", "on", "devops_write", false, "'off', 'staged' or 'direct'"},
        FieldCase{"KESTO_GHMODELS_REASONING_EFFORT", "extreme", "ghmodels_reasoning_effort", false, "'minimal'"},
        FieldCase{"KESTO_LLM_PROVIDER", "azure", "llm_provider", true, ""},
        FieldCase{"KESTO_GRAPH_ENABLED", "2", "graph_enabled", false, "valid boolean"},
        FieldCase{"KESTO_GRAPH_ENABLED", "ON", "graph_enabled", true, ""},
        FieldCase{"KESTO_GHMODELS_TIMEOUT_SECONDS", "0", "ghmodels_timeout_seconds", false, "greater than 0"}));

TEST_F(SettingsTest, BooleanWords) {
  struct Case {
    const char* value;
    bool expected;
  };
  for (auto c : {Case{"1", true}, Case{"TRUE", true}, Case{"Yes", true}, Case{"ON", true}, Case{"0", false},
                 Case{"False", false}, Case{"no", false}, Case{"off", false}}) {
    ScopedEnv env("KESTO_GRAPH_ENABLED", c.value);
    EXPECT_EQ(load_settings().graph_enabled, c.expected) << c.value;
  }
}

TEST_F(SettingsTest, PrecedenceOfSources) {
  write_file(home_env(), "KESTO_TOP_K=4\nKESTO_CHUNK_SIZE=100\nKESTO_FAMILY_GPT=home\n");
  write_file(work.path() / ".env", "KESTO_TOP_K=5\nKESTO_FAMILY_GPT=cwd\n");
  Settings s = load_settings();
  EXPECT_EQ(s.top_k, 5);         // the current directory's file wins over the home file
  EXPECT_EQ(s.chunk_size, 100);  // keys only in the home file still count
  ScopedEnv env("KESTO_TOP_K", "6");
  EXPECT_EQ(load_settings().top_k, 6);  // the process environment wins over both
  Settings explicit_value =
      Settings::build(SettingsSources{{{"top_k", Value("7")}}, std::vector<stdfs::path>{home_env(), ".env"}});
  EXPECT_EQ(explicit_value.top_k, 7);  // an explicit value wins over everything
  EXPECT_EQ(explicit_value.family_gpt, "cwd");
}

TEST_F(SettingsTest, VariableNamesIgnoreCase) {
  write_file(work.path() / ".env", "kesto_top_k=8\n");
  EXPECT_EQ(load_settings().top_k, 8);
  ScopedEnv env("Kesto_Chunk_Size", "99");
  EXPECT_EQ(load_settings().chunk_size, 99);
}

TEST_F(SettingsTest, FirstLineOfAKeyCountsWithinAFile) {
  // The same rule the env-file editor uses, so an edit it reports takes effect.
  write_file(work.path() / ".env", "KESTO_TOP_K=2\n  KESTO_TOP_K=9\nexport KESTO_TOP_K=9\nKESTO_TOP_K=9\n");
  EXPECT_EQ(load_settings().top_k, 2);
}

// A front end's overrides win over the environment and both env files, reach only the fields
// they name, leave the environment as it was, and are checked like every other source.
TEST_F(SettingsTest, OverridesWinOverEverySourceWithoutTouchingTheEnvironment) {
  ScopedEnv project("KESTO_PROJECT", "from-env");
  ScopedEnv environment("KESTO_ENVIRONMENT", "prd");
  write_file(home_env(), "KESTO_TOP_K=4\nKESTO_CODE_ROOT=/srv/home-root\n");
  write_file(work.path() / ".env", "KESTO_PROJECT=from-file\nKESTO_TOP_K=6\n");
  const stdfs::path store = work.path() / "Ablage für Tests";

  Settings s = load_settings(
      {{"project", "atlas"}, {"persist_dir", store.string() + "/./"}, {"top_k", "9"}, {"not_a_field", "x"}});
  EXPECT_EQ(s.project, "atlas");
  EXPECT_EQ(s.environment, "prd") << "a field no override names keeps its sources";
  EXPECT_EQ(s.top_k, 9);
  EXPECT_EQ(s.persist_dir, store.string()) << "an explicit store location is resolved like every location";
  EXPECT_EQ(s.code_root, "/srv/home-root");
  EXPECT_STREQ(std::getenv("KESTO_PROJECT"), "from-env");
  EXPECT_EQ(std::getenv("KESTO_TOP_K"), nullptr);
  EXPECT_EQ(load_settings().project, "from-env") << "nothing of the overrides stays behind";

  // A blank store override counts as none: the next source decides.
  EXPECT_EQ(load_settings({{"persist_dir", "  "}}).persist_dir, (user.path() / ".kesto/data").string());

  try {
    load_settings({{"project", "Not_A_Slug"}});
    FAIL() << "a refused override must fail the load";
  } catch (const SettingsValidationError& e) {
    ASSERT_EQ(e.errors().size(), 1u) << e.what();
    EXPECT_EQ(e.errors()[0].first, "project");
  }
}

// A child started with environment_with sees the overrides as its variables, beside the rest of
// this process's environment.
TEST_F(SettingsTest, AChildEnvironmentCarriesTheOverridesAsVariables) {
  ScopedEnv project("KESTO_PROJECT", "from-env");
  ScopedEnv other("KESTO_TEST_UNRELATED", "kept");
  auto env = environment_with({{"project", "atlas"}, {"persist_dir", "/srv/kesto data"}});
  EXPECT_EQ(env["KESTO_PROJECT"], "atlas");
  EXPECT_EQ(env["KESTO_PERSIST_DIR"], "/srv/kesto data");
  EXPECT_EQ(env["KESTO_TEST_UNRELATED"], "kept");
  EXPECT_STREQ(std::getenv("KESTO_PROJECT"), "from-env");
}

TEST_F(SettingsTest, EnvFilesFeedTheRecordOnly) {
  write_file(work.path() / ".env", "KESTO_API_KEYS=secret\nGH_TOKEN=t\nKESTO_HOME=/elsewhere\nNOT_A_FIELD=1\n");
  Settings s = load_settings();
  EXPECT_EQ(std::getenv("KESTO_API_KEYS"), nullptr);
  EXPECT_EQ(std::getenv("GH_TOKEN"), nullptr);
  EXPECT_EQ(s.persist_dir, (user.path() / ".kesto/data").string());
  EXPECT_EQ(paths::kesto_home(), user.path() / ".kesto");
}

TEST_F(SettingsTest, BareConstructionIgnoresTheHomeEnvFile) {
  write_file(home_env(), "KESTO_TOP_K=4\n");
  EXPECT_EQ(Settings::build({}).top_k, 3);
  EXPECT_EQ(load_settings().top_k, 4);
}

TEST_F(SettingsTest, StoreLocationIsResolvedOneWay) {
  {
    ScopedEnv env("KESTO_PERSIST_DIR", "~/store");
    EXPECT_EQ(load_settings().persist_dir, (user.path() / "store").string());
    EXPECT_EQ(load_settings().persist_dir, paths::persist_dir().string());
  }
  {
    ScopedEnv env("KESTO_PERSIST_DIR", "rel-store");
    EXPECT_EQ(load_settings().persist_dir, (stdfs::current_path() / "rel-store").string());
  }
  write_file(home_env(), "KESTO_PERSIST_DIR=/moved/store\n");
  EXPECT_EQ(load_settings().persist_dir, "/moved/store");
  EXPECT_EQ(paths::persist_dir(), stdfs::path("/moved/store"));
  ScopedEnv blank("KESTO_PERSIST_DIR", "  ");
  EXPECT_EQ(load_settings().persist_dir, "/moved/store");  // blank counts as unset, like the layout
}

TEST_F(SettingsTest, OtherPathFieldsStayAsWritten) {
  ScopedEnv env("KESTO_CODE_ROOT", "~/src");
  EXPECT_EQ(load_settings().code_root, "~/src");
  ScopedEnv graph("KESTO_GRAPH_DIR", "");
  EXPECT_EQ(load_settings().graph_dir, std::nullopt);
  ScopedEnv code("KESTO_CODE_EMBED_MODEL", "");
  EXPECT_EQ(load_settings().code_embed_model, std::optional<std::string>(""));
}

TEST_F(SettingsTest, EveryRefusedFieldInOneError) {
  ScopedEnv project("KESTO_PROJECT", "Bad");
  ScopedEnv size("KESTO_CHUNK_SIZE", "0");
  try {
    load_settings();
    FAIL() << "expected a validation error";
  } catch (const SettingsValidationError& e) {
    ASSERT_EQ(e.errors().size(), 2u);
    EXPECT_EQ(e.errors()[0].first, "project");
    EXPECT_EQ(e.errors()[1].first, "chunk_size");
    std::string message = e.what();
    EXPECT_EQ(message.rfind("2 validation errors for Settings\n", 0), 0u) << message;
    EXPECT_NE(message.find("Invalid project slug 'Bad'"), std::string::npos);
    EXPECT_NE(dynamic_cast<const ValueError*>(&e), nullptr);
  }
}

TEST_F(SettingsTest, ExplicitValues) {
  Settings s = Settings::build(SettingsSources{
      {{"env", Value("x")}, {"chunk_size", Value(42)}, {"graph_enabled", Value(false)}, {"code_embed_model", Value()}},
      std::nullopt});
  EXPECT_EQ(s.chunk_size, 42);
  EXPECT_FALSE(s.graph_enabled);
  EXPECT_EQ(s.code_embed_model, std::nullopt);
  EXPECT_THROW(Settings::build(SettingsSources{{{"project", Value("NO")}}, std::nullopt}), SettingsValidationError);
}

TEST_F(SettingsTest, CopyWithReplacedValuesRunsNoChecks) {
  Settings s = load_settings();
  Settings copy = s.with_values({{"project", Value("Other_Project")}, {"environment", Value("prd")}});
  EXPECT_EQ(copy.project, "Other_Project");
  EXPECT_EQ(copy.environment, "prd");
  EXPECT_EQ(s.project, "demo-project");
  EXPECT_THROW(s.with_values({{"nope", Value(1)}}), KeyError);
  EXPECT_THROW(s.with_values({{"top_k", Value("3")}}), TypeError);
}

TEST_F(SettingsTest, VariableAndFieldNames) {
  EXPECT_EQ(field_for_variable("KESTO_TOP_K"), std::optional<std::string>("top_k"));
  EXPECT_EQ(field_for_variable("GH_TOKEN"), std::nullopt);
  EXPECT_EQ(field_for_variable("KESTO_"), std::nullopt);
  EXPECT_EQ(field_for_variable("KESTO_API_KEYS"), std::nullopt);
  EXPECT_EQ(variable_for_field("top_k"), "KESTO_TOP_K");
}

TEST_F(SettingsTest, UnreadableEnvFilePassesThrough) {
  write_file(work.path() / ".env", "KESTO_TOP_K=\xff\n");
  EXPECT_THROW(load_settings(), UnicodeDecodeError);
}

}  // namespace
}  // namespace kesto
