#include <gtest/gtest.h>

#include "kesto/core/json.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "kesto/system/registry.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

using kesto::testing::message_of;

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(SlugRules, ProjectSlugs) {
  for (const char* ok : {"a", "abc-", "a--b", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_EQ(system::validate_slug(ok), ok);
  }
  for (const char* bad : {"abcdefghijklmnopqrstuvwxyz0123456", "1abc", "Abc", "my_proj", "", "-a", "abc\n"}) {
    EXPECT_THROW(system::validate_slug(bad), system::RegistryError) << bad;
  }
  EXPECT_EQ(message_of([] { system::validate_slug("Foo"); }),
            "Invalid project slug 'Foo': must match ^[a-z][a-z0-9-]{0,31}$ (lowercase, start with a letter, max 32 "
            "chars, [a-z0-9-] only).");
}

TEST(SlugRules, Environments) {
  EXPECT_EQ(system::validate_environment("sprint-42"), "sprint-42");
  EXPECT_EQ(message_of([] { system::validate_environment("QA"); }),
            "Invalid environment 'QA': must match ^[a-z][a-z0-9-]{0,31}$ (lowercase, start with a letter, max 32 "
            "chars, [a-z0-9-] only). Standard environments: ('dev', 'col', 'pre', 'prd').");
  EXPECT_EQ(system::ENVIRONMENTS[3], "prd");
}

TEST(CollectionName, ChecksPartsInOrder) {
  EXPECT_EQ(system::collection_name("001", "prd", "specs"), "001_prd_specs");
  EXPECT_EQ(system::collection_name("001", "sprint-42", "bug_memory"), "001_sprint-42_bug_memory");
  EXPECT_EQ(message_of([] { system::collection_name("1", "BAD", "x1"); }), "Invalid project_id '1': must be 3 digits.");
  EXPECT_EQ(message_of([] { system::collection_name("001", "dev", "specs2"); }),
            "Invalid axis 'specs2': must be lowercase letters/underscore.");
  EXPECT_EQ(message_of([] { system::collection_name("001", "dev", "a-b"); }),
            "Invalid axis 'a-b': must be lowercase letters/underscore.");
  EXPECT_THROW(system::collection_name("001", "Dev", "specs"), system::RegistryError);
  EXPECT_EQ(system::default_slug(), "demo-project");
}

TEST(Registry, IdsAreIssuedLowestFreeFirst) {
  TempDir dir;
  system::ProjectRegistry registry(dir.path());
  EXPECT_EQ(registry.ensure("alpha").id, "001");
  EXPECT_EQ(registry.ensure("beta").id, "002");
  registry.drop("alpha");
  EXPECT_EQ(registry.ensure("gamma").id, "001");
  EXPECT_EQ(registry.size(), 2u);
}

TEST(Registry, EnsureOfARegisteredSlugChangesNothing) {
  TempDir dir;
  system::ProjectRegistry registry(dir.path());
  registry.ensure("alpha", "first");
  registry.save();
  EXPECT_FALSE(registry.dirty());
  system::ProjectRecord& again = registry.ensure("alpha", "second");
  EXPECT_EQ(again.description, "first");
  EXPECT_FALSE(registry.dirty());
}

TEST(Registry, IdSpaceExhausted) {
  TempDir dir;
  Value projects = Value::object();
  for (int i = 1; i <= 999; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "%03d", i);
    projects["p" + std::to_string(i)] = Value{{"id", id}};
  }
  json::write_state_file(dir / "projects.json", Value{{"version", 1}, {"projects", projects}});
  system::ProjectRegistry registry = system::open_registry(dir.path());
  EXPECT_EQ(message_of([&] { registry.ensure("one-more"); }),
            "Project ID space exhausted (000-999). Drop unused projects.");
  EXPECT_FALSE(registry.contains("one-more"));
}

TEST(Registry, EnvironmentsSortOnAdd) {
  TempDir dir;
  system::ProjectRegistry registry(dir.path());
  registry.ensure("alpha");
  registry.add_environment("alpha", "dev");
  registry.add_environment("alpha", "col");
  EXPECT_EQ(registry.get("alpha")->environments, (std::vector<std::string>{"col", "dev"}));
  registry.save();
  registry.add_environment("alpha", "dev");
  EXPECT_FALSE(registry.dirty());
  EXPECT_EQ(message_of([&] { registry.add_environment("nobody", "dev"); }), "Project 'nobody' not registered.");
  EXPECT_THROW(registry.add_environment("alpha", "QA"), system::RegistryError);
}

TEST(Registry, LoadedOrderStaysUntilAnAdd) {
  TempDir dir;
  write_file(dir / "projects.json",
             R"({"version": 1, "projects": {"alpha": {"id": "001", "environments": ["prd", "dev"]}}})");
  system::ProjectRegistry registry = system::open_registry(dir.path());
  EXPECT_EQ(registry.get("alpha")->environments, (std::vector<std::string>{"prd", "dev"}));
  registry.add_environment("alpha", "col");
  EXPECT_EQ(registry.get("alpha")->environments, (std::vector<std::string>{"col", "dev", "prd"}));
}

TEST(Registry, RenameAndDrop) {
  TempDir dir;
  system::ProjectRegistry registry(dir.path());
  std::string id = registry.ensure("alpha").id;
  registry.ensure("beta");
  EXPECT_EQ(message_of([&] { registry.rename("alpha", "alpha"); }), "Project 'alpha' already exists.");
  EXPECT_EQ(message_of([&] { registry.rename("alpha", "beta"); }), "Project 'beta' already exists.");
  EXPECT_EQ(message_of([&] { registry.rename("zeta", "omega"); }), "Project 'zeta' not registered.");
  system::ProjectRecord& moved = registry.rename("alpha", "omega");
  EXPECT_EQ(moved.id, id);
  EXPECT_EQ(moved.slug, "omega");
  EXPECT_FALSE(registry.contains("alpha"));
  system::ProjectRecord dropped = registry.drop("omega");
  EXPECT_EQ(dropped.id, id);
  EXPECT_EQ(message_of([&] { registry.drop("omega"); }), "Project 'omega' not registered.");
}

TEST(Registry, GetChecksTheSlugContainsDoesNot) {
  TempDir dir;
  system::ProjectRegistry registry(dir.path());
  EXPECT_THROW(registry.get("Bad Slug"), system::RegistryError);
  EXPECT_FALSE(registry.contains("Bad Slug"));
  EXPECT_EQ(registry.get("fine"), nullptr);
}

TEST(Registry, SavedFileLayout) {
  TempDir dir;
  system::ProjectRegistry registry(dir.path() / "new-store");
  registry.ensure("beta", "caf\xc3\xa9");
  registry.ensure("alpha");
  registry.add_environment("alpha", "dev");
  registry.get("alpha")->created = "2026-01-31T10:00:00Z";
  registry.get("beta")->created = "2026-01-31T10:00:01Z";
  registry.save();
  EXPECT_EQ(read_file(dir / "new-store/projects.json"),
            "{\n"
            "  \"projects\": {\n"
            "    \"alpha\": {\n"
            "      \"created\": \"2026-01-31T10:00:00Z\",\n"
            "      \"description\": \"\",\n"
            "      \"environments\": [\n"
            "        \"dev\"\n"
            "      ],\n"
            "      \"id\": \"002\"\n"
            "    },\n"
            "    \"beta\": {\n"
            "      \"created\": \"2026-01-31T10:00:01Z\",\n"
            "      \"description\": \"caf\\u00e9\",\n"
            "      \"environments\": [],\n"
            "      \"id\": \"001\"\n"
            "    }\n"
            "  },\n"
            "  \"version\": 1\n"
            "}");
  system::ProjectRegistry reread = system::open_registry(dir.path() / "new-store");
  EXPECT_EQ(reread.get("beta")->description, "caf\xc3\xa9");
  EXPECT_EQ(reread.get("alpha")->environments, std::vector<std::string>{"dev"});
}

TEST(Registry, CreatedTimeIsUtcSeconds) {
  TempDir dir;
  system::ProjectRegistry registry(dir.path());
  std::string created = registry.ensure("alpha").created;
  ASSERT_EQ(created.size(), 20u) << created;
  EXPECT_EQ(created[10], 'T');
  EXPECT_EQ(created.back(), 'Z');
}

TEST(Registry, NothingToSaveWritesNothing) {
  TempDir dir;
  system::ProjectRegistry registry = system::open_registry(dir.path());
  EXPECT_EQ(registry.size(), 0u);
  registry.save();
  EXPECT_FALSE(stdfs::exists(dir / "projects.json"));
}

struct LoadCase {
  const char* name;
  std::string content;
  std::string message;  // "" loads; else the error's message (a prefix when it ends with "...")
};

void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

class RegistryLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(RegistryLoadTest, ReportsBadFiles) {
  const auto& c = GetParam();
  TempDir dir;
  write_file(dir / "projects.json", c.content);
  std::string message = message_of([&] { system::open_registry(dir.path()); });
  if (c.message.size() > 3 && c.message.substr(c.message.size() - 3) == "...") {
    EXPECT_EQ(message.rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << message;
  } else {
    EXPECT_EQ(message, c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegistryLoadTest,
    ::testing::Values(
        LoadCase{"empty file", "", "projects.json is corrupted: ..."},
        LoadCase{"not json", "{oops", "projects.json is corrupted: ..."},
        LoadCase{"array top level", "[]", "projects.json version mismatch: expected 1, got None"},
        LoadCase{"no version", "{}", "projects.json version mismatch: expected 1, got None"},
        LoadCase{"text version", R"({"version": "1"})", "projects.json version mismatch: expected 1, got '1'"},
        LoadCase{"other version", R"({"version": 2})", "projects.json version mismatch: expected 1, got 2"},
        LoadCase{"empty list of projects", R"({"version": 1, "projects": []})", ""},
        LoadCase{"null projects", R"({"version": 1, "projects": null})", ""},
        LoadCase{"list of projects", R"({"version": 1, "projects": [1]})",
                 "projects.json: `projects` must be an object."},
        LoadCase{"bad slug", R"({"version": 1, "projects": {"Bad": {"id": "001"}}})", "Invalid project slug 'Bad'..."},
        LoadCase{"bad environment", R"({"version": 1, "projects": {"a": {"id": "001", "environments": ["QA"]}}})",
                 "Invalid environment 'QA'..."},
        LoadCase{"missing id", R"({"version": 1, "projects": {"a": {}}})", "'id'"},
        LoadCase{"id that could reach a path", R"({"version": 1, "projects": {"a": {"id": "../../etc"}}})",
                 "projects.json: project 'a' has an invalid id '../../etc': must be 3 digits."},
        LoadCase{"numeric id", R"({"version": 1, "projects": {"a": {"id": 7}}})", ""}));

TEST(Registry, NumericIdBlocksItsNumberAndDuplicatesLoad) {
  TempDir dir;
  write_file(dir / "projects.json",
             R"({"version": 1, "projects": {"a": {"id": 1}, "b": {"id": "002"}, "c": {"id": "002"}}})");
  system::ProjectRegistry registry = system::open_registry(dir.path());
  EXPECT_EQ(registry.get("a")->id, "1");
  EXPECT_EQ(registry.get("c")->id, "002");
  EXPECT_EQ(registry.ensure("d").id, "003");
}

TEST(Registry, LoadKeepsUnsavedProjects) {
  TempDir dir;
  write_file(dir / "projects.json", R"({"version": 1, "projects": {"a": {"id": "001"}}})");
  system::ProjectRegistry registry(dir.path());
  registry.ensure("zz");
  registry.load();
  EXPECT_TRUE(registry.contains("zz"));
  EXPECT_TRUE(registry.contains("a"));
  EXPECT_TRUE(registry.dirty());
}

// A store whose projects.json went missing still holds its projects' collections under their
// ids. Registering a slug then must not hide one of them behind a fresh id: the registry comes
// back from the collections' ids under placeholder names and this registration is refused,
// naming the file, so the operator can give each id its slug back first.
TEST(Registry, LostRegistryIsRebuiltFromTheCollectionsAndTheRegistrationRefused) {
  TempDir dir;
  {
    stores::vectordb::Database db(dir.path());
    db.create_table("001_dev_specs_chunks", 3);
    db.create_table("001_prd_bug_memory_chunks", 3);
    db.create_table("004_dev_devops_chunks", 3);
  }
  system::ProjectRegistry registry(dir.path());
  const std::string refused = message_of([&] { registry.register_project("billing", "dev", dir / "graph"); });
  EXPECT_NE(refused.find((dir / "projects.json").string()), std::string::npos) << refused;
  EXPECT_NE(refused.find("recovered-001"), std::string::npos) << refused;
  EXPECT_NE(refused.find("kesto-admin rename-project"), std::string::npos) << refused;

  system::ProjectRegistry rebuilt = system::open_registry(dir.path());
  EXPECT_FALSE(rebuilt.contains("billing"));
  ASSERT_TRUE(rebuilt.get("recovered-001"));
  EXPECT_EQ(rebuilt.get("recovered-001")->id, "001");
  EXPECT_EQ(rebuilt.get("recovered-001")->environments, (std::vector<std::string>{"dev", "prd"}));
  ASSERT_TRUE(rebuilt.get("recovered-004"));
  EXPECT_EQ(rebuilt.get("recovered-004")->environments, (std::vector<std::string>{"dev"}));

  // Once the registry exists again, a project that is really new gets an id of its own.
  rebuilt.rename("recovered-001", "billing");
  rebuilt.save();
  auto [record, is_new] = registry.register_project("payroll", "dev", dir / "graph");
  EXPECT_TRUE(is_new);
  EXPECT_EQ(record->id, "002");
  EXPECT_EQ(system::open_registry(dir.path()).get("billing")->id, "001");

  // A store without collections has nothing to lose: a missing registry is simply started.
  TempDir fresh;
  system::ProjectRegistry first(fresh.path());
  EXPECT_EQ(first.register_project("billing", "dev", fresh / "graph").first->id, "001");
}

}  // namespace
}  // namespace kesto
