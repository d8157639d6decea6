// The parser of kesto-admin through the real program: the fifteen subcommands, the slug and
// environment checks, the choices, and parse errors that end the run before any handler.

#include <gtest/gtest.h>

#include <filesystem>

#include "admin/admin_home.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::folded;

const char* const kSlugRule =
    ": must match ^[a-z][a-z0-9-]{0,31}$ (lowercase, start with a letter, max 32 chars, [a-z0-9-] only).";

class AdminParser : public testing::AdminHomeTest {};

TEST_F(AdminParser, NoSubcommandIsAUsageError) {
  auto r = admin({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("usage: kesto-admin"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kesto-admin: error:"), std::string::npos) << r.err;

  auto unknown = admin({"frobnicate"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.err.find("invalid choice: 'frobnicate'"), std::string::npos) << unknown.err;
}

TEST_F(AdminParser, HelpListsTheFifteenSubcommandsInOrder) {
  auto r = admin({"--help"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string help = folded(r.out);
  EXPECT_NE(help.find("Kesto admin CLI — manage the project registry."), std::string::npos) << r.out;
  const std::vector<std::pair<std::string, std::string>> listed = {
      {"list-projects", "List all registered projects."},
      {"seed-help", "Ingest the bundled user guide into the reserved 'kesto-help' project."},
      {"rename-project", "Rename a project slug."},
      {"drop-project", "Drop a project (registry entry + underlying collections)."},
      {"flush", "Clear ONE memory zone (axis) for a project/env; others intact."},
      {"reset", "Reset all zones of a project, or wipe everything with --all."},
      {"rollback", "Roll a single zone back to its previous snapshot version."},
      {"show-collection-names", "Resolve the effective collection names for a project/env."},
      {"new-spec", "Scaffold a new spec from a canonical template (story|adr|epic)."},
      {"list-models", "List configured family aliases + short-names + live catalog cross-check."},
      {"test-runtime", "Send a sanity prompt through the selected runtime; report latency + tokens."},
      {"graph-check",
       "Diagnose the knowledge graph (non-canonical types, empty graph). Exits non-zero on issues so a scheduled "
       "task can trigger rebuild."},
      {"rebuild-graph",
       "Drop the graph DB and re-extract from source folders. Vector store is untouched. Use --force to skip the "
       "prompt."},
      {"reindex",
       "Drop + re-ingest all vector collections for a (project, env). Required after changing KESTO_EMBED_MODEL. "
       "Graph untouched."},
      {"promote-memory", "Ingest staged write-back items (F26) into the store and archive them."},
  };
  std::string choices = "{";
  for (const auto& [name, text] : listed) choices += (choices.size() > 1 ? "," : "") + name;
  choices += "}";
  EXPECT_NE(help.find(choices), std::string::npos) << r.out;
  std::size_t at = help.find(choices) + choices.size();
  for (const auto& [name, text] : listed) {
    const std::size_t found = help.find(name + " " + text, at);
    ASSERT_NE(found, std::string::npos) << name << " not listed in order in:\n" << r.out;
    at = found;
  }
}

TEST_F(AdminParser, SubcommandHelpShowsPlaceholdersAndHelpTexts) {
  auto runtime = admin({"test-runtime", "-h"});
  ASSERT_EQ(runtime.exit_code, 0);
  EXPECT_NE(runtime.out.find("--agentic [MODEL]"), std::string::npos) << runtime.out;
  EXPECT_NE(runtime.out.find("{minimal,low,medium,high}"), std::string::npos) << runtime.out;

  auto reindex = admin({"reindex", "--help"});
  ASSERT_EQ(reindex.exit_code, 0);
  EXPECT_NE(reindex.out.find("--env ENV"), std::string::npos) << reindex.out;
  EXPECT_NE(folded(reindex.out).find("Target environment (default: from env/.env). Standard: dev, col, pre, prd."),
            std::string::npos)
      << reindex.out;

  auto spec = admin({"new-spec", "-h"});
  ASSERT_EQ(spec.exit_code, 0);
  EXPECT_NE(spec.out.find("{story,adr,epic}"), std::string::npos) << spec.out;
  EXPECT_NE(spec.out.find("-o OUTPUT, --output OUTPUT"), std::string::npos) << spec.out;
  EXPECT_NE(folded(spec.out).find("Spec identifier, e.g. US-205 or ADR-007."), std::string::npos) << spec.out;
}

TEST_F(AdminParser, RefusedSlugNamesTheArgumentAndNeverReadsTheRegistry) {
  // A registry that cannot be read would fail any handler with 1: the parser stops first.
  stdfs::create_directories(store);
  testing::write_file(store / "projects.json", "{ not json");
  auto r = admin({"rename-project", "Demo", "demo"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("usage: kesto-admin rename-project"), std::string::npos) << r.err;
  EXPECT_NE(
      r.err.find(std::string("kesto-admin rename-project: error: argument old_slug: Invalid project slug 'Demo'") +
                 kSlugRule),
      std::string::npos)
      << r.err;
  EXPECT_EQ(testing::read_file(store / "projects.json"), "{ not json");
}

TEST_F(AdminParser, SlugAndEnvironmentChecks) {
  struct Case {
    std::string value;
    bool accepted;
  };
  const std::vector<Case> slugs = {{std::string(32, 'a'), true},
                                   {std::string(33, 'a'), false},
                                   {"x", true},
                                   {"payments-", true},
                                   {"9lives", false},
                                   {"-billing", false},
                                   {"Billing", false},
                                   {"pay_ments", false},
                                   {"zahlungsverkehr-2026", true}};
  for (const auto& c : slugs) {
    // An accepted slug reaches the handler, which has no usage line to print.
    auto r = admin({"show-collection-names", c.value});
    const bool parse_error = r.err.find("usage:") != std::string::npos;
    EXPECT_EQ(parse_error, !c.accepted) << "slug '" << c.value << "': " << r.err;
    if (!c.accepted) {
      EXPECT_EQ(r.exit_code, 2) << c.value;
    }
    // A value starting with a dash reads as an option, so the slug counts as missing.
    if (!c.accepted && c.value.front() != '-') {
      EXPECT_NE(r.err.find("argument slug: Invalid project slug "), std::string::npos) << r.err;
    }
  }

  auto capital = admin({"show-collection-names", "billing", "--env", "Prod"});
  EXPECT_EQ(capital.exit_code, 2);
  EXPECT_NE(capital.err.find(std::string("argument --env: Invalid environment 'Prod'") + kSlugRule +
                             " Standard environments: ('dev', 'col', 'pre', 'prd')."),
            std::string::npos)
      << capital.err;
}

TEST_F(AdminParser, ChoicesAndRequiredOptions) {
  const std::vector<std::vector<std::string>> refused = {
      {"flush", "billing", "--axis", "bug_memory"},
      {"promote-memory", "--axis", "bugs"},
      {"flush", "billing"},
      {"rollback", "billing"},
      {"rollback", "billing", "--zone", "code"},
      {"new-spec", "story", "--title", "Login"},
      {"new-spec", "story", "--id", "US-205"},
      {"new-spec", "bug", "--id", "BUG-2291", "--title", "Crash"},
      {"test-runtime", "--reasoning-effort", "extreme"},
      {"rename-project", "billing"},
      {"list-projects", "extra"},
  };
  for (const auto& argv : refused) {
    auto r = admin(argv);
    std::string joined;
    for (const auto& a : argv) joined += a + " ";
    EXPECT_EQ(r.exit_code, 2) << joined << r.err;
    EXPECT_NE(r.err.find("error:"), std::string::npos) << joined << r.err;
    EXPECT_EQ(r.out, "") << joined;
  }
  auto axis = admin({"flush", "billing", "--axis", "bug_memory"});
  EXPECT_NE(axis.err.find("argument --axis: invalid choice: 'bug_memory' (choose from 'specs', 'bugs', 'devops')"),
            std::string::npos)
      << axis.err;
}

}  // namespace
}  // namespace kesto
