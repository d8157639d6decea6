#include "kesto/snapshots/snapshot_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kesto/core/env.hpp"
#include "kesto/core/errors.hpp"
#include "support/test_support.hpp"

namespace kesto::snapshots {
namespace {

using testing::CleanKestoEnv;
using testing::ScopedEnv;

// KESTO_SNAPSHOT_ENABLED follows the one flag rule of the environment (kesto::truthy).
TEST(SnapshotTruthy, OnlyTheFourWordsAfterTrimmingAndLowerCasing) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"  yes ", true},   {"ON", true}, {"1", true},           {"True", true}, {"\ton\n", true}, {"2", false},
      {"enabled", false}, {"", false},  {std::nullopt, false}, {"y", false},   {"0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kesto::truthy(c.value), c.expected) << (c.value ? *c.value : "<unset>");
    ScopedEnv enabled("KESTO_SNAPSHOT_ENABLED", c.value);
    EXPECT_EQ(SnapshotConfig::from_env().enabled, c.expected) << (c.value ? *c.value : "<unset>");
  }
}

// A front end's scope flags name the blobs' project and environment in place of the variables;
// other overrides change nothing here.
TEST(SnapshotConfigFromEnv, ScopeOverridesWinOverTheVariables) {
  CleanKestoEnv clean;
  ScopedEnv project("KESTO_PROJECT", "billing-api");
  ScopedEnv environment("KESTO_ENVIRONMENT", "col");
  const SnapshotConfig scoped = SnapshotConfig::from_env({{"project", "atlas"}, {"environment", "prd"}});
  EXPECT_EQ(scoped.prefix, "atlas/prd");
  EXPECT_EQ(scoped.env, "prd");
  const SnapshotConfig unscoped = SnapshotConfig::from_env({{"top_k", "3"}});
  EXPECT_EQ(unscoped.prefix, "billing-api/col");
  EXPECT_EQ(unscoped.env, "col");
  ScopedEnv prefix("KESTO_SNAPSHOT_PREFIX", "/tenant-7/");
  EXPECT_EQ(SnapshotConfig::from_env({{"project", "atlas"}}).prefix, "tenant-7") << "an explicit prefix still wins";
}

TEST(SnapshotConfigFromEnv, DefaultsWithNothingSet) {
  CleanKestoEnv clean;
  SnapshotConfig config = SnapshotConfig::from_env();
  EXPECT_FALSE(config.enabled);
  EXPECT_EQ(config.container, "kesto-snapshots");
  EXPECT_EQ(config.prefix, "default/dev");
  EXPECT_EQ(config.account_url, std::nullopt);
  EXPECT_EQ(config.connection_string, std::nullopt);
  EXPECT_EQ(config.mode, "zone");
  EXPECT_EQ(config.env, "dev");
}

TEST(SnapshotConfigFromEnv, EnabledFlag) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{{" yes  ", true},
                                         {"ON", true},
                                         {"1", true},
                                         {"2", false},
                                         {"enabled", false},
                                         {"", false},
                                         {std::nullopt, false}}) {
    CleanKestoEnv clean;
    ScopedEnv flag("KESTO_SNAPSHOT_ENABLED", c.value);
    EXPECT_EQ(SnapshotConfig::from_env().enabled, c.expected) << c.value.value_or("<unset>");
  }
}

TEST(SnapshotConfigFromEnv, Mode) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{"  Whole ", "whole"},
                                         {"WHOLE", "whole"},
                                         {"zone", "zone"},
                                         {"tar", "zone"},
                                         {"", "zone"},
                                         {std::nullopt, "zone"}}) {
    CleanKestoEnv clean;
    ScopedEnv mode("KESTO_SNAPSHOT_MODE", c.value);
    EXPECT_EQ(SnapshotConfig::from_env().mode, c.expected) << c.value.value_or("<unset>");
  }
}

TEST(SnapshotConfigFromEnv, PrefixFromItsVariableOrProjectAndEnvironment) {
  struct Case {
    std::optional<std::string> prefix;
    std::optional<std::string> project;
    std::optional<std::string> environment;
    std::string expected_prefix;
    std::string expected_env;
  };
  const std::vector<Case> cases = {
      {"/team/a/", std::nullopt, std::nullopt, "team/a", "dev"},
      {"  //team//a/  ", std::nullopt, std::nullopt, "team//a", "dev"},
      {"///", std::nullopt, std::nullopt, "", "dev"},
      {std::nullopt, std::nullopt, std::nullopt, "default/dev", "dev"},
      {std::nullopt, std::nullopt, "  prd ", "default/prd", "prd"},
      {"   ", "payments-api", "stg", "payments-api/stg", "stg"},
      {std::nullopt, "   ", "  ", "default/dev", "dev"},
      {"archive", "payments-api", "prd", "archive", "prd"},
  };
  for (const Case& c : cases) {
    CleanKestoEnv clean;
    ScopedEnv prefix("KESTO_SNAPSHOT_PREFIX", c.prefix);
    ScopedEnv project("KESTO_PROJECT", c.project);
    ScopedEnv environment("KESTO_ENVIRONMENT", c.environment);
    SnapshotConfig config = SnapshotConfig::from_env();
    EXPECT_EQ(config.prefix, c.expected_prefix) << c.prefix.value_or("<unset>");
    EXPECT_EQ(config.env, c.expected_env) << c.environment.value_or("<unset>");
  }
}

// A project chosen only in an env file names the blobs as the settings name the project, so every
// program that backs it up writes under one prefix and a restore finds all of it.
class SnapshotScopeFromEnvFiles : public testing::IsolatedHomeTest {};

TEST_F(SnapshotScopeFromEnvFiles, EnvFilesNameTheProjectWhenTheEnvironmentDoesNot) {
  ScopedEnv home("KESTO_HOME", (user.path() / "kesto").string());
  testing::write_file(user.path() / "kesto/.env", "KESTO_PERSIST_DIR=/srv/kesto\nKESTO_ENVIRONMENT=col\n");
  EXPECT_EQ(SnapshotConfig::from_env().prefix, "default/col");
  testing::write_file(work.path() / ".env", "# the workspace\nKESTO_PROJECT= payments-api \n");
  EXPECT_EQ(SnapshotConfig::from_env().prefix, "payments-api/col");
  EXPECT_EQ(SnapshotConfig::from_env().env, "col");
  {
    ScopedEnv project("KESTO_PROJECT", std::string("billing"));
    EXPECT_EQ(SnapshotConfig::from_env().prefix, "billing/col");
  }
  ScopedEnv prefix("KESTO_SNAPSHOT_PREFIX", std::string("archive"));
  EXPECT_EQ(SnapshotConfig::from_env().prefix, "archive");
}

TEST(SnapshotConfigFromEnv, ContainerBlankIsEmptyNotTheDefault) {
  CleanKestoEnv clean;
  {
    ScopedEnv container("KESTO_SNAPSHOT_CONTAINER", "   ");
    EXPECT_EQ(SnapshotConfig::from_env().container, "");
  }
  {
    ScopedEnv container("KESTO_SNAPSHOT_CONTAINER", " kesto-prd-snapshots ");
    EXPECT_EQ(SnapshotConfig::from_env().container, "kesto-prd-snapshots");
  }
  EXPECT_EQ(SnapshotConfig::from_env().container, "kesto-snapshots");
}

TEST(SnapshotConfigFromEnv, AccountUrlAndConnectionStringAreTrimmedAndBlankIsUnset) {
  CleanKestoEnv clean;
  {
    ScopedEnv url("KESTO_SNAPSHOT_ACCOUNT_URL", "    ");
    ScopedEnv conn("KESTO_SNAPSHOT_CONNECTION_STRING", "\t");
    SnapshotConfig config = SnapshotConfig::from_env();
    EXPECT_EQ(config.account_url, std::nullopt);
    EXPECT_EQ(config.connection_string, std::nullopt);
  }
  ScopedEnv url("KESTO_SNAPSHOT_ACCOUNT_URL", " https://kestoprd.blob.core.windows.net ");
  ScopedEnv conn("KESTO_SNAPSHOT_CONNECTION_STRING", " UseDevelopmentStorage=true ");
  SnapshotConfig config = SnapshotConfig::from_env();
  EXPECT_EQ(config.account_url, "https://kestoprd.blob.core.windows.net");
  EXPECT_EQ(config.connection_string, "UseDevelopmentStorage=true");
}

TEST(SnapshotConfigFromEnv, ReadsTheEnvironmentAfreshEachTime) {
  CleanKestoEnv clean;
  EXPECT_FALSE(SnapshotConfig::from_env().enabled);
  ScopedEnv flag("KESTO_SNAPSHOT_ENABLED", "true");
  EXPECT_TRUE(SnapshotConfig::from_env().enabled);
}

TEST(SnapshotZones, ExtensionAndKinds) {
  EXPECT_EQ(zone_extension("meta"), "tgz");
  EXPECT_EQ(zone_extension("graph"), "tgz");
  EXPECT_EQ(zone_extension("bugs"), "jsonl.gz");
  EXPECT_EQ(zone_extension("code"), "jsonl.gz");
  EXPECT_EQ(zone_extension("bug_memory"), "tgz");
  EXPECT_TRUE(is_vector_zone("specs"));
  EXPECT_FALSE(is_vector_zone("meta"));
  EXPECT_FALSE(is_vector_zone("Specs"));
  EXPECT_EQ(ALL_ZONES.front(), META_ZONE);
  EXPECT_EQ(ALL_ZONES.back(), GRAPH_ZONE);
}

TEST(SnapshotBlobNames, ZoneAndWholeNames) {
  SnapshotConfig config;
  config.prefix = "demo-project/dev";
  config.env = "dev";
  BlobNames specs = zone_blob_names(config, "specs");
  EXPECT_EQ(specs.current, "demo-project/dev/zones/specs/current.jsonl.gz");
  EXPECT_EQ(specs.previous, "demo-project/dev/zones/specs/previous.jsonl.gz");
  EXPECT_EQ(specs.manifest, "demo-project/dev/zones/specs/manifest.json");
  BlobNames meta = zone_blob_names(config, "meta");
  EXPECT_EQ(meta.current, "demo-project/dev/zones/meta/current.tgz");
  EXPECT_EQ(meta.manifest, "demo-project/dev/zones/meta/manifest.json");

  BlobNames whole = whole_blob_names(config);
  EXPECT_EQ(whole.current, "dev/whole/current.tgz");
  EXPECT_EQ(whole.previous, "dev/whole/previous.tgz");
  EXPECT_EQ(whole.manifest, "dev/whole/manifest.json");
  SnapshotConfig other = config;
  other.prefix = "team/a";
  EXPECT_EQ(whole_blob_names(other).current, whole.current);
  EXPECT_EQ(whole_blob_names(other).manifest, whole.manifest);
}

TEST(SnapshotBlobNames, EmptyPrefixStartsWithSlashZones) {
  CleanKestoEnv clean;
  ScopedEnv prefix("KESTO_SNAPSHOT_PREFIX", "//");
  EXPECT_EQ(zone_blob_names(SnapshotConfig::from_env(), "graph").current, "/zones/graph/current.tgz");
}

TEST(SnapshotSha, KnownDigests) {
  EXPECT_EQ(payload_sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(payload_sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(payload_sha(std::string("\0\x1f", 2)).size(), 64u);
}

TEST(SnapshotManifest, DescribeStampsFromTheEnvironment) {
  CleanKestoEnv clean;
  PayloadDescription unstamped = describe_payload("abc");
  EXPECT_EQ(unstamped.sha, payload_sha("abc"));
  EXPECT_EQ(unstamped.bytes, 3u);
  EXPECT_EQ(unstamped.created, "");
  ScopedEnv stamp("KESTO_SNAPSHOT_STAMP", "2026-12-26T22:51:07Z");
  EXPECT_EQ(describe_payload("abc").created, "2026-12-26T22:51:07Z");
}

TEST(SnapshotManifest, RenderedBytesAreExact) {
  Manifest manifest;
  manifest.current = PayloadDescription{std::string(64, 'a'), 20, "2026-12-26 build 417"};
  EXPECT_EQ(render_manifest(manifest), "{\"current\": {\"sha\": \"" + std::string(64, 'a') +
                                           "\", \"bytes\": 20, \"created\": \"2026-12-26 build 417\"}, "
                                           "\"previous\": null}");
  EXPECT_EQ(render_manifest(Manifest{}), "{\"current\": null, \"previous\": null}");

  manifest.previous = PayloadDescription{"ff", 0, "Zürich — nightly"};
  std::string rendered = render_manifest(manifest);
  EXPECT_NE(
      rendered.find("\"previous\": {\"sha\": \"ff\", \"bytes\": 0, \"created\": \"Z\\u00fcrich \\u2014 nightly\"}"),
      std::string::npos)
      << rendered;
  EXPECT_EQ(rendered.find('\n'), std::string::npos);
  EXPECT_NE(rendered.back(), '\n');
}

TEST(SnapshotManifest, RoundTrip) {
  Manifest manifest;
  manifest.current = PayloadDescription{payload_sha("new"), 3, "Zürich"};
  manifest.previous = PayloadDescription{payload_sha("old"), 1234567890123, ""};
  Manifest back = parse_manifest(render_manifest(manifest));
  ASSERT_TRUE(back.current && back.previous);
  EXPECT_EQ(back.current->sha, manifest.current->sha);
  EXPECT_EQ(back.current->bytes, 3u);
  EXPECT_EQ(back.current->created, "Zürich");
  EXPECT_EQ(back.previous->bytes, 1234567890123u);
}

TEST(SnapshotManifest, AbsentOrEmptyReadsAsEmptyAndMissingMembersAsNull) {
  for (const std::optional<std::string>& raw :
       std::vector<std::optional<std::string>>{std::nullopt, "", "  \n", "{}", "{\"current\": null}"}) {
    Manifest manifest = parse_manifest(raw);
    EXPECT_FALSE(manifest.current) << raw.value_or("<absent>");
    EXPECT_FALSE(manifest.previous) << raw.value_or("<absent>");
  }
  Manifest only_previous =
      parse_manifest(std::string("{\"previous\": {\"sha\": \"ab\", \"bytes\": 2, \"created\": \"x\"}}"));
  EXPECT_FALSE(only_previous.current);
  ASSERT_TRUE(only_previous.previous);
  EXPECT_EQ(only_previous.previous->sha, "ab");
}

TEST(SnapshotManifest, PresentButNotAnObjectIsRefused) {
  for (const std::string raw :
       {"not json", "[1, 2]", "\"current\"", "42", "{\"current\": ", "{\"current\": \"abc\"}"}) {
    EXPECT_THROW(parse_manifest(raw), ValueError) << raw;
  }
}

}  // namespace
}  // namespace kesto::snapshots
