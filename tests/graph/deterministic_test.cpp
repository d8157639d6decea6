#include "kesto/graph/deterministic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph_test_util.hpp"
#include "kesto/core/log.hpp"

namespace kesto::graph {
namespace {

using testing::EdgeView;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::NodeView;
using testing::view;

GraphSlice extract(const std::string& id, Metadata meta, const std::string& text = "") {
  return extract_deterministic(Document(id, text, std::move(meta)));
}

TEST(ExtractDeterministic, WorkItemWithItsReferences) {
  Metadata meta = {{"title", "Login"},
                   {"state", "Active"},
                   {"priority", 0},
                   {"severity", ""},
                   {"area_path", "Web\\Auth"},
                   {"parent_id", "WI-3"},
                   {"parent_title", "Sprint goals"},
                   {"epic", 42},
                   {"related_bugs", "12, BUG-13"},
                   {"related_adrs", "adr-5"},
                   {"related_pr", "42"},
                   {"related_specs", "lonely, FOOBARBAZ-1"},
                   {"blocks", "WI-9"},
                   {"blocked_by", "WI-10"},
                   {"files_touched", "src/a.py, src/b c.py"},
                   {"assigned_to", "Team Lead (QA)"}};
  auto [nodes, edges] = extract("WI-7", meta);

  ASSERT_FALSE(nodes.empty());
  EXPECT_EQ(nodes[0].attrs(), (Metadata{{"state", "Active"}, {"area_path", "Web\\Auth"}, {"priority", 0}}));
  EXPECT_THAT(view(nodes), ElementsAre(NodeView{"WI-7", "WorkItem", "Login"},          //
                                       NodeView{"WI-3", "WorkItem", "Sprint goals"},   //
                                       NodeView{"EPIC-42", "Epic", ""},                //
                                       NodeView{"ADR-adr-5", "Adr", ""},               //
                                       NodeView{"BUG-12", "Bug", ""},                  //
                                       NodeView{"BUG-13", "Bug", ""},                  //
                                       NodeView{"FOOBARBAZ-1", "Unknown", ""},         //
                                       NodeView{"PR-42", "Spec", ""},                  //
                                       NodeView{"WI-9", "WorkItem", ""},               //
                                       NodeView{"WI-10", "WorkItem", ""},              //
                                       NodeView{"FILE-src/a.py", "File", "src/a.py"},  //
                                       NodeView{"FILE-src/b", "File", "src/b"},        //
                                       NodeView{"FILE-c.py", "File", "c.py"},          //
                                       NodeView{"PERSON-team-lead-qa", "Person", "Team Lead (QA)"}));
  EXPECT_THAT(view(edges), ElementsAre(EdgeView{"WI-3", "WI-7", "parent_of"},          //
                                       EdgeView{"WI-7", "EPIC-42", "references"},      //
                                       EdgeView{"WI-7", "ADR-adr-5", "references"},    //
                                       EdgeView{"WI-7", "BUG-12", "references"},       //
                                       EdgeView{"WI-7", "BUG-13", "references"},       //
                                       EdgeView{"WI-7", "FOOBARBAZ-1", "references"},  //
                                       EdgeView{"WI-7", "PR-42", "references"},        //
                                       EdgeView{"WI-7", "WI-9", "blocks"},             //
                                       EdgeView{"WI-7", "WI-10", "blocked_by"},        //
                                       EdgeView{"WI-7", "FILE-src/a.py", "touches"},   //
                                       EdgeView{"WI-7", "FILE-src/b", "touches"},      //
                                       EdgeView{"WI-7", "FILE-c.py", "touches"},       //
                                       EdgeView{"PERSON-team-lead-qa", "WI-7", "affects"}));
  EXPECT_EQ(edges.back().attrs(), (Metadata{{"role", "assigned"}}));
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) EXPECT_TRUE(edges[i].attrs().empty());
}

TEST(ExtractDeterministic, BugReadsOnlyItsGraphKeys) {
  Metadata meta = {{"kind", "bug"},
                   {"bug_id", "BUG-5"},
                   {"title", "Crash on save"},
                   {"severity", "high"},
                   {"epic", "EPIC-7"},
                   {"status", "resolved"},
                   {"related_spec", "US-1"},
                   {"related_adr", "ADR-2"},
                   {"related_pr", "PR-77"},
                   {"files_touched", "src/save.ts"},
                   {"pattern_tags", "io"},
                   {"resolved", "2024-01-01"},
                   {"resolved_by", "Jane.Doe@Example.com"}};
  auto [nodes, edges] = extract("BUG-5", meta);
  EXPECT_THAT(view(nodes), ElementsAre(NodeView{"BUG-5", "Bug", "Crash on save"},            //
                                       NodeView{"EPIC-7", "Epic", ""},                       //
                                       NodeView{"PR-77", "Spec", ""},                        //
                                       NodeView{"FILE-src/save.ts", "File", "src/save.ts"},  //
                                       NodeView{"PERSON-Jane.Doe@Example.com", "Person", "Jane.Doe@Example.com"}));
  EXPECT_EQ(nodes[0].attrs(), (Metadata{{"kind", "bug"}, {"severity", "high"}}));
  EXPECT_THAT(view(edges), ElementsAre(EdgeView{"BUG-5", "EPIC-7", "references"},         //
                                       EdgeView{"BUG-5", "PR-77", "references"},          //
                                       EdgeView{"BUG-5", "FILE-src/save.ts", "touches"},  //
                                       EdgeView{"PERSON-Jane.Doe@Example.com", "BUG-5", "affects"}));
  EXPECT_EQ(edges.back().attrs(), (Metadata{{"role", "resolved_by"}}));
}

TEST(ExtractDeterministic, SpecRecord) {
  Metadata meta = {
      {"title", "Sign in"}, {"kind", "story"},         {"lifecycle", "implemented"}, {"source_file", "stories/us-1.md"},
      {"epic", "EPIC-2"},   {"related_adrs", "ADR-4"}, {"related_specs", "US-2"}};
  auto [nodes, edges] = extract("US-1", meta);
  EXPECT_THAT(view(nodes), ElementsAre(NodeView{"US-1", "Spec", "Sign in"}, NodeView{"EPIC-2", "Epic", ""},
                                       NodeView{"ADR-4", "Adr", ""}, NodeView{"US-2", "Spec", ""}));
  EXPECT_EQ(nodes[0].attrs(), (Metadata{{"lifecycle", "implemented"}, {"kind", "story"}}));
  EXPECT_EQ(edges.size(), 3u);
}

TEST(ExtractDeterministic, DocumentWithoutAnInferableIdGivesNothingAndOneDebugLine) {
  LogCapture capture(LogLevel::debug);
  auto [nodes, edges] = extract("stories/login.md", {{"title", "Login"}, {"epic", "EPIC-1"}});
  EXPECT_THAT(nodes, IsEmpty());
  EXPECT_THAT(edges, IsEmpty());
  auto records = capture.from("kesto.graph.deterministic");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::debug);
  EXPECT_EQ(records[0].message, "deterministic: skipping doc with non-canonical id 'stories/login.md'");
}

struct ValueCase {
  const char* name;
  Metadata meta;
  std::vector<NodeView> nodes;  // after the primary node
  std::vector<EdgeView> edges;
};

TEST(ExtractDeterministic, ValueForms) {
  const ValueCase cases[] = {
      {"numeric parent keeps its number as id",
       {{"parent_id", 12345}},
       {{"12345", "WorkItem", ""}},
       {{"12345", "WI-1", "parent_of"}}},
      {"epic id kept as written", {{"epic", "EPIC-7"}}, {{"EPIC-7", "Epic", ""}}, {{"WI-1", "EPIC-7", "references"}}},
      {"epic digits get the prefix",
       {{"epic", " 42 "}},
       {{"EPIC-42", "Epic", ""}},
       {{"WI-1", "EPIC-42", "references"}}},
      {"epic phrase gives nothing", {{"epic", "Q3 goals"}}, {}, {}},
      {"epic zero is empty", {{"epic", 0}}, {}, {}},
      {"duplicate tokens are kept",
       {{"related_bugs", "BUG-1, BUG-1"}},
       {{"BUG-1", "Bug", ""}, {"BUG-1", "Bug", ""}},
       {{"WI-1", "BUG-1", "references"}, {"WI-1", "BUG-1", "references"}}},
      {"self reference is kept", {{"blocks", "WI-1"}}, {{"WI-1", "WorkItem", ""}}, {{"WI-1", "WI-1", "blocks"}}},
      {"real list read element by element",
       {{"related_specs", Value::array({" US-1 ", "US-2, US-3", ""})}},
       {{"US-1", "Spec", ""}, {"US-2, US-3", "Spec", ""}},
       {{"WI-1", "US-1", "references"}, {"WI-1", "US-2, US-3", "references"}}},
      {"separators only give no tokens", {{"related_bugs", " , ,, "}}, {}, {}},
      {"a number as list value gives nothing", {{"related_bugs", 12}}, {}, {}},
      {"punctuation-only person gives nothing", {{"assigned_to", "(?!)"}}, {}, {}},
      {"person prefix kept",
       {{"assigned_to", "PERSON-Jo"}},
       {{"PERSON-Jo", "Person", "PERSON-Jo"}},
       {{"PERSON-Jo", "WI-1", "affects"}}},
      {"letters outside ASCII separate slugs",
       {{"assigned_to", "Jürgen Groß"}},
       {{"PERSON-j-rgen-gro", "Person", "Jürgen Groß"}},
       {{"PERSON-j-rgen-gro", "WI-1", "affects"}}},
      {"at sign without a dot is slugged",
       {{"resolved_by", "jo@host"}},
       {{"PERSON-jo-host", "Person", "jo@host"}},
       {{"PERSON-jo-host", "WI-1", "affects"}}},
  };
  for (const auto& c : cases) {
    auto [nodes, edges] = extract("WI-1", c.meta);
    ASSERT_FALSE(nodes.empty()) << c.name;
    auto all = view(nodes);
    EXPECT_EQ(std::vector<NodeView>(all.begin() + 1, all.end()), c.nodes) << c.name;
    EXPECT_EQ(view(edges), c.edges) << c.name;
  }
}

TEST(ExtractDeterministic, PrimaryAttrsKeepZeroAndFalseButNotEmptyValues) {
  auto [nodes, edges] = extract("WI-1", {{"state", false},
                                         {"priority", 0},
                                         {"severity", nullptr},
                                         {"kind", ""},
                                         {"classification", Value::array()},
                                         {"devops_url", Value::object()},
                                         {"title", 0}});
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].label(), "");
  EXPECT_EQ(nodes[0].attrs(), (Metadata{{"state", false}, {"priority", 0}}));
}

// Code files.

Document code_doc(const std::string& path, const std::string& language, const std::string& text) {
  return Document(path, text, {{"kind", "code"}, {"language", language}, {"path", path}, {"ext", ".x"}, {"loc", 3}});
}

std::vector<std::string> import_targets(const std::string& path, const std::string& language, const std::string& text) {
  auto [nodes, edges] = extract_deterministic(code_doc(path, language, text));
  std::vector<std::string> out;
  for (const auto& e : edges) {
    if (e.type() == "depends_on") out.push_back(e.to_id());
  }
  return out;
}

TEST(ExtractCode, FileNodeAndReferences) {
  LogCapture capture;
  auto [nodes, edges] =
      extract_deterministic(code_doc("src/app/main.ts", "typescript",
                                     "// WI-12 fixes it\n/* see WI-12 and WI-12. */\n// ADR-001.md, PBI-7, US-3, ID-9\n"
                                     "const XWI-12 = my_BUG-3;\n"));
  EXPECT_THAT(view(nodes), ElementsAre(NodeView{"FILE-src/app/main.ts", "File", "main.ts"},  //
                                       NodeView{"WI-12", "WorkItem", ""},                    //
                                       NodeView{"ADR-001.md", "Adr", ""},                    //
                                       NodeView{"PBI-7", "Spec", ""},                        //
                                       NodeView{"US-3", "Spec", ""},                         //
                                       NodeView{"ID-9", "Spec", ""}));
  EXPECT_EQ(nodes[0].attrs(), (Metadata{{"language", "typescript"}, {"path", "src/app/main.ts"}, {"loc", 3}}));
  EXPECT_EQ(edges.size(), 5u);
  for (const auto& e : edges) {
    EXPECT_EQ(e.from_id(), "FILE-src/app/main.ts");
    EXPECT_EQ(e.type(), "references");
  }
  EXPECT_TRUE(capture.contains("code graph: FILE-src/app/main.ts \xE2\x86\x92 5 ref(s), 0 dep(s)"));
}

TEST(ExtractCode, KindCodeWinsOverTheIdRules) {
  auto [nodes, edges] = extract_deterministic(code_doc("README", "text", ""));
  EXPECT_THAT(view(nodes), ElementsAre(NodeView{"FILE-README", "File", "README"}));
  EXPECT_THAT(edges, IsEmpty());
}

TEST(ExtractCode, EmptyTextGivesTheFileNodeAloneAndNoLogLine) {
  LogCapture capture;
  auto [nodes, edges] = extract_deterministic(code_doc("a.py", "python", ""));
  EXPECT_EQ(nodes.size(), 1u);
  EXPECT_THAT(edges, IsEmpty());
  EXPECT_TRUE(capture.from("kesto.graph.deterministic").empty());
}

struct ImportCase {
  const char* path;
  const char* language;
  const char* text;
  std::vector<std::string> targets;
};

TEST(ExtractCode, RelativeImports) {
  const ImportCase cases[] = {
      // TypeScript and JavaScript.
      {"src/app/main.ts", "typescript", "import { u } from '../lib/util';", {"FILE-src/lib/util.ts"}},
      {"src/app/main.ts", "typescript", "import x from \"./util.js\"", {"FILE-src/app/util.js"}},
      {"src/app/main.ts", "typescript", "import B from './Button.vue'", {"FILE-src/app/Button.vue"}},
      {"src/app/main.ts", "typescript", "import './x'; import s from './styles.css'", {"FILE-src/app/styles.css.ts"}},
      {"src/app/main.ts", "typescript", "import d from './data.json'", {"FILE-src/app/data.json.ts"}},
      {"src/app/main.ts", "typescript", "export * from './components'", {"FILE-src/app/components.ts"}},
      {"src/app/main.ts", "typescript", "import a from \"./mixed'", {"FILE-src/app/mixed.ts"}},
      {"src/app/main.ts",
       "typescript",
       "import React from 'react'; const a = require('./a'); const b = import('./b');",
       {}},
      {"main.js", "javascript", "import x from './x'", {"FILE-x.ts"}},
      {"src/a.jsx",
       "javascript",
       "// import y from './y.mjs'\nconst s = \"from './z'\";",
       {"FILE-src/y.mjs", "FILE-src/z.ts"}},
      {"src/a.ts", "typescript", "import a from './u'\nimport b from './u'", {"FILE-src/u.ts"}},
      {"src/a.ts", "typescript", "import a from '../../../up'", {"FILE-up.ts"}},
      // Python.
      {"pkg/sub/mod.py", "python", "from .util import a", {"FILE-pkg/sub/util.py"}},
      {"pkg/sub/mod.py", "python", "from ..core.models import b", {"FILE-pkg/core/models.py"}},
      {"pkg/sub/mod.py", "python", "from ...x import c", {"FILE-x.py"}},
      {"pkg/sub/mod.py", "python", "from ....x import c", {}},
      {"pkg/sub/mod.py", "python", "from . import d\nfrom .. import e", {}},
      {"pkg/sub/mod.py", "python", "import json\nfrom os import path", {}},
      {"pkg/sub/mod.py", "python", "    from .pkg import thing", {"FILE-pkg/sub/pkg.py"}},
      {"root.py", "python", "from .sibling import a\nfrom ..above import b", {"FILE-sibling.py"}},
      // Other languages give no imports.
      {"src/A.cs", "csharp", "using Foo.Bar; from './x'", {}},
      {"src/A.java", "java", "import './x'; from './x'", {}},
      {"src/A.vue", "vue", "import a from './x'", {}},
      {"src/A.svelte", "svelte", "import a from './x'", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(import_targets(c.path, c.language, c.text), c.targets) << c.path << ": " << c.text;
  }
}

TEST(ExtractCode, ImportEdgesAndSelfImport) {
  auto [nodes, edges] = extract_deterministic(
      code_doc("src/app/main.ts", "typescript", "import a from './main'\nimport u from '../lib/util'\n// WI-3"));
  EXPECT_THAT(view(nodes), ElementsAre(NodeView{"FILE-src/app/main.ts", "File", "main.ts"},  //
                                       NodeView{"WI-3", "WorkItem", ""},                     //
                                       NodeView{"FILE-src/app/main.ts", "File", "main.ts"},  //
                                       NodeView{"FILE-src/lib/util.ts", "File", "util.ts"}));
  EXPECT_TRUE(nodes[2].attrs().empty());
  EXPECT_THAT(view(edges), ElementsAre(EdgeView{"FILE-src/app/main.ts", "WI-3", "references"},
                                       EdgeView{"FILE-src/app/main.ts", "FILE-src/app/main.ts", "depends_on"},
                                       EdgeView{"FILE-src/app/main.ts", "FILE-src/lib/util.ts", "depends_on"}));
}

TEST(ExtractCode, TextThatIsNotUtf8DoesNotFail) {
  EXPECT_NO_THROW(extract_deterministic(code_doc("a.ts", "typescript", "\xff\xfe WI-4 from './b'")));
}

}  // namespace
}  // namespace kesto::graph
