#include "kesto/eval/harness.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/ingestion/front_matter.hpp"
#include "support/test_support.hpp"

namespace kesto::eval {
namespace {

using kesto::testing::TempDir;
using kesto::testing::write_file;
using Ids = std::vector<std::string>;

std::string dump(const Value& v) {
  return json::dump(v);
}

// ---------------------------------------------------------------------------------------------
// Scoring one query.

struct ScoreCase {
  const char* name;
  Ids relevant;
  Ids retrieved;
  std::optional<std::string> exact;
  int k;
  const char* expected;  // the metrics map as one-line JSON
};

TEST(ScoreQuery, MetricsFollowPositionsDistinctIdsAndTheExactId) {
  const Ids run = {"C", "A", "A", "D", "B", "E"};
  const std::vector<ScoreCase> cases = {
      {"both relevant ids in the top five, first at 2",
       {"A", "B"},
       run,
       std::nullopt,
       5,
       R"({"recall_at_k": 1.0, "mrr": 0.5})"},
      {"B falls out of the top three", {"A", "B"}, run, std::nullopt, 3, R"({"recall_at_k": 0.5, "mrr": 0.5})"},
      {"exact id is not first", {"A", "B"}, run, "A", 5, R"({"recall_at_k": 1.0, "mrr": 0.5, "hit_at_1": 0.0})"},
      {"exact id is first", {"A", "B"}, run, "C", 5, R"({"recall_at_k": 1.0, "mrr": 0.5, "hit_at_1": 1.0})"},
      {"repeated relevant ids count once",
       {"A", "A", "B"},
       {"A", "X"},
       std::nullopt,
       5,
       R"({"recall_at_k": 0.5, "mrr": 1.0})"},
      {"repeats in the top count by position for MRR",
       {"D"},
       {"A", "A", "A", "D"},
       std::nullopt,
       5,
       R"({"recall_at_k": 1.0, "mrr": 0.25})"},
      {"more relevant ids than k caps recall",
       {"A", "B", "C", "D", "E", "F"},
       {"A", "B", "C", "D", "E", "F"},
       std::nullopt,
       5,
       R"({"recall_at_k": 0.8333333333333334, "mrr": 1.0})"},
      {"nothing relevant retrieved", {"A"}, {"X", "Y"}, "A", 5, R"({"recall_at_k": 0.0, "mrr": 0.0, "hit_at_1": 0.0})"},
      {"no labels, no metrics", {}, {"A"}, std::nullopt, 5, R"({})"},
      {"only an exact id", {}, {"BUG-2291"}, "BUG-2291", 5, R"({"hit_at_1": 1.0})"},
      {"an empty exact text is still given", {}, {""}, "", 5, R"({"hit_at_1": 1.0})"},
      {"k = 0 gives an empty top", {"A"}, {"A"}, "A", 0, R"({"recall_at_k": 0.0, "mrr": 0.0, "hit_at_1": 0.0})"},
      {"a negative k gives an empty top",
       {"A"},
       {"A", "B"},
       "A",
       -1,
       R"({"recall_at_k": 0.0, "mrr": 0.0, "hit_at_1": 0.0})"},
      {"fewer hits than k", {"A", "B"}, {"B"}, std::nullopt, 5, R"({"recall_at_k": 0.5, "mrr": 1.0})"},
      {"an empty answer cannot hit", {}, {}, "A", 5, R"({"hit_at_1": 0.0})"},
      {"ids compare as exact texts",
       {"us-1042"},
       {"US-1042"},
       "US-1042 ",
       5,
       R"({"recall_at_k": 0.0, "mrr": 0.0, "hit_at_1": 0.0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(score_query(c.relevant, c.retrieved, c.exact, c.k)), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Averaging.

Value row(const std::string& axis, std::vector<std::pair<std::string, double>> metrics) {
  Value r = Value::object();
  r["q"] = "question";
  r["axis"] = axis;
  r["retrieved"] = Value::array();
  for (const auto& [key, value] : metrics) r[key] = value;
  return r;
}

TEST(Aggregate, MeansCoverOnlyRowsWithTheKeyWhileNCountsEveryRow) {
  Value rows = Value::array();
  rows.push_back(row("specs", {{"recall_at_k", 1.0}, {"mrr", 0.5}}));
  rows.push_back(row("specs", {{"recall_at_k", 0.5}, {"mrr", 1.0}, {"hit_at_1", 1.0}}));
  rows.push_back(row("bugs", {{"hit_at_1", 0.0}}));
  rows.push_back(row("devops", {}));
  EXPECT_EQ(dump(aggregate(rows)),
            R"({"overall": {"recall_at_k": 0.75, "mrr": 0.75, "hit_at_1": 0.5, "n": 4}, "by_axis": {"specs": )"
            R"({"recall_at_k": 0.75, "mrr": 0.75, "hit_at_1": 1.0, "n": 2}, "bugs": {"hit_at_1": 0.0, "n": 1}, )"
            R"("devops": {"n": 1}}})");
}

TEST(Aggregate, AxesWithoutRowsAreLeftOutAndAxesKeepTheirOrder) {
  Value rows = Value::array();
  rows.push_back(row("devops", {{"mrr", 1.0}}));
  rows.push_back(row("specs", {{"mrr", 0.0}}));
  rows.push_back(row("code", {{"mrr", 1.0}}));  // counts overall only
  EXPECT_EQ(dump(aggregate(rows)), R"({"overall": {"mrr": 0.6667, "n": 3}, "by_axis": {"specs": {"mrr": 0.0, "n": 1}, )"
                                   R"("devops": {"mrr": 1.0, "n": 1}}})");
  EXPECT_EQ(dump(aggregate(Value::array())), R"({"overall": {"n": 0}, "by_axis": {}})");
}

TEST(Aggregate, MeansRoundHalfToEvenOnTheExactValue) {
  // 1 hit in 32 rows is exactly 0.03125, and 3 in 32 exactly 0.09375: ties that go to the even
  // digit. Scaling by 1e4 and rounding would give 0.0313 for the first.
  for (const auto& [hits, expected] : std::vector<std::pair<int, double>>{{1, 0.0312}, {3, 0.0938}}) {
    Value rows = Value::array();
    for (int i = 0; i < 32; ++i) rows.push_back(row("bugs", {{"hit_at_1", i < hits ? 1.0 : 0.0}}));
    const Value agg = aggregate(rows);
    EXPECT_EQ(agg["overall"]["hit_at_1"].get<double>(), expected) << hits;
    EXPECT_EQ(agg["by_axis"]["bugs"]["hit_at_1"].get<double>(), expected) << hits;
  }
  EXPECT_EQ(round4(1.0 / 3.0), 0.3333);
  EXPECT_EQ(round4(2.0 / 3.0), 0.6667);
  EXPECT_EQ(round4(0.00005), 0.0001);  // the double is slightly above the tie
  EXPECT_EQ(round4(1.0), 1.0);
}

// ---------------------------------------------------------------------------------------------
// Running a retriever over a golden set.

TEST(RunEval, RowsAreFlatCutToKAndInGoldenOrder) {
  std::vector<std::tuple<std::string, std::string, int>> calls;
  const Retriever fake = [&](const std::string& axis, const std::string& q, int k) {
    calls.emplace_back(axis, q, k);
    if (axis == "specs") return Ids{"US-1042", "ADR-007", "US-1042", "US-1043"};
    if (axis == "bugs") return Ids{"BUG-2291"};
    return Ids{};
  };
  const std::vector<GoldenQuery> golden = {
      {"Wie reserviert ein Kurier ein Schließfach?", "specs", {"ADR-007"}, "US-1042"},
      {"double booking at peak hours", "bugs", {}, "BUG-2291"},
      {"offline mode", "devops", {}, std::nullopt},
      {"offline mode", "devops", {}, std::nullopt},
  };
  const Value report = run_eval(fake, golden, 3);
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], std::make_tuple(std::string("specs"), golden[0].q, 3));
  EXPECT_EQ(dump(report["queries"][0]),
            "{\"q\": \"Wie reserviert ein Kurier ein Schlie\\u00dffach?\", \"axis\": \"specs\", \"retrieved\": "
            "[\"US-1042\", \"ADR-007\", \"US-1042\"], "
            "\"recall_at_k\": 1.0, \"mrr\": 0.5, \"hit_at_1\": 1.0}");
  EXPECT_EQ(dump(report["queries"][2]), R"({"q": "offline mode", "axis": "devops", "retrieved": []})");
  EXPECT_EQ(report["queries"].size(), 4u);  // the repeated query is kept
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Ids{"k", "n", "aggregate", "queries"}));
  EXPECT_EQ(report["k"], 3);
  EXPECT_EQ(report["n"], 4);
  EXPECT_EQ(dump(report["aggregate"]["by_axis"]["devops"]), R"({"n": 2})");
}

TEST(RunEval, AnEmptyGoldenSetGivesAnEmptyReport) {
  const Value report = run_eval([](const std::string&, const std::string&, int) { return Ids{}; }, {});
  EXPECT_EQ(dump(report), R"({"k": 5, "n": 0, "aggregate": {"overall": {"n": 0}, "by_axis": {}}, "queries": []})");
}

TEST(RunEval, RetrieverFailuresPassThrough) {
  const Retriever failing = [](const std::string&, const std::string&, int) -> Ids {
    throw RuntimeError("store unavailable");
  };
  EXPECT_THROW(run_eval(failing, {{"q", "specs", {"A"}, std::nullopt}}), RuntimeError);
}

// ---------------------------------------------------------------------------------------------
// Loading golden sets.

class LoadGolden : public ::testing::Test {
 protected:
  TempDir dir;
  std::string at(const std::string& rel) const { return (dir.path() / rel).string(); }
  void put(const std::string& rel, const std::string& text) const { write_file(dir.path() / rel, text); }
};

TEST_F(LoadGolden, ReadsEntriesWithYaml11TypingAndIntegerIds) {
  put("set.yaml",
      "# golden questions of the payments team\n"
      "- q: How is a locker reserved under load?\n"
      "  axis: specs\n"
      "  relevant: [US-1042, ADR-007, US-1042]\n"
      "  exact: US-1042\n"
      "  owner: mira\n"
      "- q: 2291\n"
      "  axis: bugs\n"
      "  relevant: [2291, 0x10, 017]\n"
      "  exact: 0\n"
      "- q: ''\n"
      "  axis: devops\n"
      "  relevant: ~\n"
      "  exact: false\n"
      "- q: Zahlungseingang für Rücküberweisungen prüfen\n"
      "  axis: devops\n"
      "  relevant: []\n"
      "  exact: '007'\n");
  const auto golden = load_golden(at("set.yaml"));
  ASSERT_EQ(golden.size(), 4u);
  EXPECT_EQ(
      golden[0],
      (GoldenQuery{"How is a locker reserved under load?", "specs", {"US-1042", "ADR-007", "US-1042"}, "US-1042"}));
  EXPECT_EQ(golden[1], (GoldenQuery{"2291", "bugs", {"2291", "16", "15"}, std::nullopt}));
  EXPECT_EQ(golden[2], (GoldenQuery{"", "devops", {}, std::nullopt}));
  EXPECT_EQ(golden[3], (GoldenQuery{"Zahlungseingang für Rücküberweisungen prüfen", "devops", {}, "007"}));
}

TEST_F(LoadGolden, EmptyLikeDocumentsHoldNoQueries) {
  for (const char* text : {"", "# nothing yet\n", "~\n", "null\n", "[]\n", "{}\n", "false\n", "0\n"}) {
    put("empty.yaml", text);
    EXPECT_TRUE(load_golden(at("empty.yaml")).empty()) << text;
  }
}

TEST_F(LoadGolden, RefusalsCarryTheirExactTexts) {
  const std::string file = at("bad.yaml");
  struct Case {
    const char* yaml;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"q: lone mapping\naxis: specs\n", file + ": expected a top-level list of queries."},
      {"just a sentence\n", file + ": expected a top-level list of queries."},
      {"- q: fine\n  axis: specs\n- just text\n", file + "[1]: each entry needs at least `q` and `axis`."},
      {"- axis: bugs\n", file + "[0]: each entry needs at least `q` and `axis`."},
      {"- q: no axis\n", file + "[0]: each entry needs at least `q` and `axis`."},
      {"- q: capital\n  axis: Specs\n", file + "[0]: axis 'Specs' must be one of ('specs', 'bugs', 'devops')."},
      {"- q: code is not evaluated\n  axis: code\n",
       file + "[0]: axis 'code' must be one of ('specs', 'bugs', 'devops')."},
      {"- q: x\n  axis: 42\n", file + "[0]: axis '42' must be one of ('specs', 'bugs', 'devops')."},
      {"- q: x\n  axis: \"it's\"\n", file + "[0]: axis \"it's\" must be one of ('specs', 'bugs', 'devops')."},
      {"- q: x\n  axis: specs\n  relevant: US-1042\n", file + "[0]: `relevant` must be a list of document ids."},
  };
  for (const auto& c : cases) {
    put("bad.yaml", c.yaml);
    try {
      load_golden(file);
      ADD_FAILURE() << "no error for " << c.yaml;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.yaml;
    }
  }
}

TEST_F(LoadGolden, AMissingPathIsNotFoundInItsNormalForm) {
  try {
    load_golden(dir.path().string() + "//nope/./golden/");
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "golden set not found: " + dir.path().string() + "/nope/golden");
  }
}

TEST_F(LoadGolden, MessagesNameFolderFilesInNormalForm) {
  put("golden/sub/c.yaml", "- q: x\n  axis: code\n");
  try {
    load_golden(dir.path().string() + "/./golden/");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              dir.path().string() + "/golden/sub/c.yaml[0]: axis 'code' must be one of ('specs', 'bugs', 'devops').");
  }
}

TEST_F(LoadGolden, FolderFilesLoadYamlThenYmlInComponentOrder) {
  put("g/b.yml", "- {q: b, axis: bugs}\n");
  put("g/a.yaml", "- {q: a, axis: specs}\n");
  put("g/sub/c.yaml", "- {q: c, axis: devops}\n");
  put("g/a/z.yaml", "- {q: z, axis: specs}\n");
  put("g/a-b.yaml", "- {q: a-b, axis: specs}\n");
  put("g/.hidden.yaml", "- {q: hidden, axis: specs}\n");
  put("g/notes.txt", "- {q: ignored, axis: specs}\n");
  put("g/UPPER.YAML", "- {q: ignored too, axis: specs}\n");
  Ids order;
  for (const auto& query : load_golden(at("g"))) order.push_back(query.q);
  // By components: ".hidden.yaml" < ("a", "z.yaml") < "a-b.yaml" < "a.yaml" < ("sub", "c.yaml").
  EXPECT_EQ(order, (Ids{"hidden", "z", "a-b", "a", "c", "b"}));
}

TEST_F(LoadGolden, AFileIsReadWhateverItsNameAndAFolderWithoutYamlIsEmpty) {
  put("questions.txt", "- {q: direct, axis: bugs, exact: BUG-2291}\n");
  ASSERT_EQ(load_golden(at("questions.txt")).size(), 1u);
  std::filesystem::create_directories(dir.path() / "none");
  put("none/readme.md", "no golden files here\n");
  EXPECT_TRUE(load_golden(at("none")).empty());
}

TEST_F(LoadGolden, AFaultInALaterFileEndsTheWholeLoad) {
  put("g/a.yaml", "- {q: fine, axis: specs}\n");
  put("g/b.yaml", "- {q: wrong, axis: docs}\n");
  EXPECT_THROW(load_golden(at("g")), ValueError);
}

TEST_F(LoadGolden, MalformedYamlAndBadBytesFailWithTheirOwnKinds) {
  put("broken.yaml", "- q: [unclosed\n  axis: specs\n");
  EXPECT_THROW(load_golden(at("broken.yaml")), ingestion::YamlError);
  put("two.yaml", "- {q: a, axis: specs}\n---\n- {q: b, axis: specs}\n");
  EXPECT_THROW(load_golden(at("two.yaml")), ingestion::YamlError);
  put("latin1.yaml", "- {q: \"R\xfc\x63kruf\", axis: specs}\n");
  EXPECT_THROW(load_golden(at("latin1.yaml")), UnicodeDecodeError);
}

TEST_F(LoadGolden, BadYamlNamesItsFileAndLine) {
  struct Case {
    const char* file;
    std::string yaml;
    std::string detail;  // what follows "<file>: "
    std::string place;
  };
  const std::vector<Case> cases{
      {"g/broken.yaml", "- q: reserve a locker\n  axis: specs\n- q: [unclosed\n  axis: specs\n",
       "while parsing a flow sequence (line 3, column 6): ", "(line 4, column 7)"},
      {"g/date.yaml",
       "- q: pickup code\n  axis: specs\n  exact: US-102\n- q: Ablaufdatum\n  axis: bugs\n  since: 2026-02-30\n",
       "invalid date '2026-02-30'", "(line 6, column 10)"},
      {"g/tag.yaml", "- q: Größe prüfen\n  axis: devops\n  relevant: !!python/object:os.system [ls]\n",
       "could not determine a constructor for the tag", "(line 3, column 13)"},
      {"g/two.yaml", "- {q: a, axis: specs}\n---\n- {q: b, axis: specs}\n", "expected a single document",
       "(line 2, column 1)"},
  };
  for (const Case& c : cases) {
    put(c.file, c.yaml);
    const std::string message = kesto::testing::message_of([&] { load_golden(at(c.file)); });
    EXPECT_EQ(message.rfind(at(c.file) + ": " + c.detail, 0), 0u) << message;
    EXPECT_NE(message.find(c.place), std::string::npos) << message;
    EXPECT_THROW(load_golden(at(c.file)), ingestion::YamlError);
    std::filesystem::remove(dir.path() / c.file);
  }
}

TEST_F(LoadGolden, AnEmptyPathNamesTheCurrentFolder) {
  put("here.yaml", "- {q: current folder, axis: specs}\n");
  kesto::testing::ScopedCwd inside(dir.path());
  const auto golden = load_golden("");
  ASSERT_EQ(golden.size(), 1u);
  EXPECT_EQ(golden[0].q, "current folder");
}

TEST(SampleGoldenSet, LoadsAndNamesOnlyDocumentsOfTheSampleCorpus) {
  const std::filesystem::path examples = std::filesystem::path(KESTO_TEST_FIXTURES) / "../../examples";
  const auto golden = load_golden(examples / "sample-golden");
  ASSERT_FALSE(golden.empty());
  std::set<std::string> axes;
  for (const auto& query : golden) {
    axes.insert(query.axis);
    std::vector<std::string> ids = query.relevant;
    if (query.exact) ids.push_back(*query.exact);
    ASSERT_FALSE(ids.empty()) << query.q;
    for (const auto& id : ids) {
      bool found = false;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(examples / "sample-corpus" / query.axis)) {
        found = found || entry.path().filename().string().rfind(id, 0) == 0;
      }
      EXPECT_TRUE(found) << id << " of " << query.q;
    }
  }
  EXPECT_EQ(axes.size(), AXES.size());
}

}  // namespace
}  // namespace kesto::eval
