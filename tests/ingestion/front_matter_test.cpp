#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "kesto/ingestion/front_matter.hpp"

namespace kesto::ingestion {
namespace {

using Kind = YamlValue::Kind;

// The value of `key` in a one-line mapping "key: <scalar>".
YamlValue scalar(const std::string& yaml) {
  YamlValue map = parse_yaml("v: " + yaml);
  return *map.find("v");
}

TEST(YamlResolver, TypesPlainScalarsByYaml11Rules) {
  struct Case {
    std::string yaml;
    Kind kind;
    std::string text;  // text form
  };
  std::vector<Case> cases{
      {"~", Kind::null, "None"},
      {"null", Kind::null, "None"},
      {"NULL", Kind::null, "None"},
      {"", Kind::null, "None"},
      {"yes", Kind::boolean, "True"},
      {"No", Kind::boolean, "False"},
      {"ON", Kind::boolean, "True"},
      {"off", Kind::boolean, "False"},
      {"True", Kind::boolean, "True"},
      {"y", Kind::text, "y"},
      {"42", Kind::integer, "42"},
      {"-17", Kind::integer, "-17"},
      {"+5", Kind::integer, "5"},
      {"1_000", Kind::integer, "1000"},
      {"0x1F", Kind::integer, "31"},
      {"0b101", Kind::integer, "5"},
      {"012", Kind::integer, "10"},
      {"0", Kind::integer, "0"},
      {"1:30", Kind::integer, "90"},
      {"09", Kind::text, "09"},
      {"0o17", Kind::text, "0o17"},
      {"9223372036854775807", Kind::integer, "9223372036854775807"},
      {"-9223372036854775808", Kind::integer, "-9223372036854775808"},
      {"99999999999999999999", Kind::text, "99999999999999999999"},
      {"2.0", Kind::floating, "2.0"},
      {"2.", Kind::floating, "2.0"},
      {".25", Kind::floating, "0.25"},
      {"1.0e-05", Kind::floating, "1e-05"},
      {"1.0e+16", Kind::floating, "1e+16"},
      {"1e3", Kind::text, "1e3"},
      {"-.inf", Kind::floating, "-inf"},
      {".NaN", Kind::floating, "nan"},
      {"1:30.5", Kind::floating, "90.5"},
      {"2024-01-31", Kind::date, "2024-01-31"},
      {"2024-1-31", Kind::text, "2024-1-31"},
      {"2024-01-31 10:00:00", Kind::timestamp, "2024-01-31 10:00:00"},
      {"2024-01-31T10:00:00Z", Kind::timestamp, "2024-01-31 10:00:00+00:00"},
      {"2024-01-31t10:00:00.5", Kind::timestamp, "2024-01-31 10:00:00.500000"},
      {"2024-01-31T10:00:00.0", Kind::timestamp, "2024-01-31 10:00:00"},
      {"2024-01-31 10:00:00.1234567 +5", Kind::timestamp, "2024-01-31 10:00:00.123456+05:00"},
      {"2024-01-31T10:00:00-05:30", Kind::timestamp, "2024-01-31 10:00:00-05:30"},
      {"2024-01-31T10:00:00-00:00", Kind::timestamp, "2024-01-31 10:00:00+00:00"},
      {"\"yes\"", Kind::text, "yes"},
      {"'42'", Kind::text, "42"},
      {"!!str 42", Kind::text, "42"},
      {"!!int \"12\"", Kind::integer, "12"},
      {"!!float 3", Kind::floating, "3.0"},
      {"plain words", Kind::text, "plain words"},
  };
  for (const auto& c : cases) {
    YamlValue v = scalar(c.yaml);
    EXPECT_EQ(v.kind(), c.kind) << c.yaml;
    EXPECT_EQ(text_form(v), c.text) << c.yaml;
  }
}

TEST(YamlResolver, RefusesWhatIsNotPlainData) {
  for (const std::string yaml : {"a: [1", "a: !!python/object:os.system ls", "a: !custom x", "a: 2024-02-30",
                                 "a: 2024-01-31 25:00:00", "a: 1\n--- \nb: 2", "[a, b]: 1", "&x [*x]"}) {
    EXPECT_THROW(parse_yaml(yaml), YamlError) << yaml;
  }
}

TEST(YamlResolver, RefusesRunawayNestingAndAliasExpansion) {
  EXPECT_THROW(parse_yaml(std::string(200, '[') + std::string(200, ']')), YamlError);
  // Nine levels of tenfold aliases would expand to a billion values.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 0; j < 9; ++j) bomb += ", " + prev;
    bomb += "]\n";
  }
  EXPECT_THROW(parse_yaml(bomb), YamlError);
}

TEST(YamlResolver, MappingsKeepFirstPlaceAndLastValue) {
  YamlValue map = parse_yaml("b: 1\na: 2\nb: 3\n1: one\n~: none\n");
  ASSERT_TRUE(map.is_mapping());
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"b", "a", "1", "None"}));
  EXPECT_EQ(text_form(*map.find("b")), "3");
  EXPECT_TRUE(parse_yaml("").is_null());
  EXPECT_TRUE(parse_yaml("# only a comment\n").is_null());
}

TEST(YamlTextForms, BracketsSequencesAndMappings) {
  YamlValue v = parse_yaml("[a, 1, true, ~, 2.5, 2024-01-31, [b], {k: it's}]");
  EXPECT_EQ(text_form(v), "['a', 1, True, None, 2.5, '2024-01-31', ['b'], {'k': \"it's\"}]");
  EXPECT_EQ(text_form(parse_yaml("{a: 1, b: x}")), "{'a': 1, 'b': 'x'}");
  EXPECT_EQ(text_form(parse_yaml("[]")), "[]");
}

TEST(YamlTextForms, FlattenKeepsScalarsAndJoinsSequences) {
  YamlValue map = parse_yaml(
      "count: 3\nflag: true\nowner: ~\nratio: 0.5\nname: x\ntags: [a, b]\nmixed: [~, true]\nempty: []\n"
      "day: 2024-01-31\nnested: {a: 1}\n");
  Metadata flat = flatten_mapping(map);
  EXPECT_EQ(flat.dump(),
            R"({"count":3,"flag":true,"owner":null,"ratio":0.5,"name":"x","tags":"a, b","mixed":"None, True",)"
            R"("empty":"","day":"2024-01-31","nested":"{'a': 1}"})");
}

TEST(YamlTextForms, SetFollowsTruthiness) {
  for (const std::string yaml : {"~", "false", "0", "0.0", "''", "[]", "{}"})
    EXPECT_FALSE(is_set(scalar(yaml))) << yaml;
  for (const std::string yaml : {"' '", "true", "-1", "[0]", "2024-01-31", "no-not-bool"}) {
    EXPECT_TRUE(is_set(scalar(yaml))) << yaml;
  }
}

TEST(FrontMatterBlock, FindsFencesLikeTheRecognisedPattern) {
  struct Case {
    std::string text;
    bool found;
    std::string front;
    std::string body;
  };
  std::vector<Case> cases{
      {"---\nid: X\n---\nBody\n", true, "id: X", "Body\n"},
      {"---  \nid: X\n---\t \n\n  \n  Body", true, "id: X", "  Body"},
      {"---\n\n\nid: X\n---\nBody", true, "id: X", "Body"},
      {"---\n\n---\nBody\n", true, "", "Body\n"},
      {"---\n---\nBody\n", false, "", ""},
      {"---\nid: X\n---", false, "", ""},
      {"\n---\nid: X\n---\nBody", false, "", ""},
      {"---\na: 1\n---\nb\n---\nc", true, "a: 1", "b\n---\nc"},
      {"--- x\na: 1\n---\nb", false, "", ""},
      {"---\na: 1\n----\nb\n---\nc", true, "a: 1\n----\nb", "c"},
      {"---\n\n\n---\nB", true, "", "B"},
      {"---\n \n\n---\nB", true, "", "B"},
      {"---\n\x1c\n---\n\u0085\nB", true, "\x1c", "B"},
  };
  for (const auto& c : cases) {
    auto block = match_front_matter(c.text);
    ASSERT_EQ(block.has_value(), c.found) << c.text;
    if (!block) continue;
    EXPECT_EQ(block->front, c.front) << c.text;
    EXPECT_EQ(block->body, c.body) << c.text;
  }
}

}  // namespace
}  // namespace kesto::ingestion

// Front matter written to hurt: each case is read in a forked child under an address-space limit
// and an alarm, so a reader that runs away fails its case instead of taking the machine down.
namespace kesto::ingestion {
namespace {
namespace hostile_tests {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceLimit = false;  // the sanitizer reserves terabytes of shadow memory
#else
constexpr bool kAddressSpaceLimit = true;
#endif

constexpr unsigned kSecondsPerCase = 10;
// Headroom above the child's size at the fork; no case may need more.
constexpr rlim_t kMemoryHeadroom = rlim_t{384} << 20;

struct Outcome {
  bool finished = false;  // the child returned on its own, neither killed nor timed out
  std::string detail;     // "ok: <text form>" or "error: <message>", or how the child ended
};

rlim_t current_address_space() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

Outcome parse_bounded(const std::string& yaml) {
  int fds[2];
  if (pipe(fds) != 0) return {false, "pipe failed"};
  pid_t pid = fork();
  if (pid < 0) return {false, "fork failed"};
  if (pid == 0) {
    close(fds[0]);
    if (kAddressSpaceLimit) {
      rlimit limit{current_address_space() + kMemoryHeadroom, current_address_space() + kMemoryHeadroom};
      setrlimit(RLIMIT_AS, &limit);
    }
    alarm(kSecondsPerCase);
    std::string out;
    try {
      out = "ok: " + text_form(parse_yaml(yaml));
    } catch (const YamlError& e) {
      out = std::string("error: ") + e.what();
    } catch (const std::exception& e) {
      out = std::string("other: ") + e.what();
    }
    out = out.substr(0, 4000);
    ssize_t written = write(fds[1], out.data(), out.size());
    _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  close(fds[1]);
  std::string detail;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) detail.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    return {false, std::string("killed by signal ") + strsignal(WTERMSIG(status))};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {false, "child failed"};
  return {true, detail};
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Nested block mappings, `levels` deep.
std::string block_nesting(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i)
    out += std::string(static_cast<std::size_t>(i), ' ') + "k" + std::to_string(i) + ":\n";
  return out + std::string(static_cast<std::size_t>(levels), ' ') + "leaf\n";
}

// A mapping with `n` distinct keys.
std::string many_keys(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  return out;
}

// Ten anchored lists, each holding the previous one ten times: 10^levels values once expanded.
std::string alias_bomb(int levels, const std::string& anchor_kind) {
  std::string out = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < levels; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    if (anchor_kind == "merge") {
      // Each level merges the previous level's mapping under ten keys.
      out = i == 1 ? "m0: &m0 {a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8, i: 9, j: 10}\n" : out;
      std::string mprev = "*m" + std::to_string(i - 1);
      out += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {";
      for (int j = 0; j < 10; ++j) out += (j ? ", " : "") + std::string("k") + std::to_string(j) + ": " + mprev;
      out += ", <<: " + mprev + "}\n";
    } else {
      out += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
      for (int j = 1; j < 10; ++j) out += ", " + prev;
      out += "]\n";
    }
  }
  return out;
}

TEST(YamlHostile, EveryCaseEndsInBoundedMemoryAndTime) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string expect;  // prefix of the outcome's detail
  };
  const std::string long_scalar(std::size_t{1} << 20, 'x');
  std::vector<Case> cases{
      {"lone comma", ",", "error: "},
      {"comma in a list", "- ,", "error: "},
      {"comma after a key", "a: ,\n", "error: "},
      {"comma in a flow mapping", "{,}", "error: "},
      {"deep flow nesting", std::string(100000, '['), "error: nesting deeper than 64 levels"},
      {"deep flow mappings", repeat("{a: ", 100000), "error: nesting deeper than 64 levels"},
      {"deep block nesting", block_nesting(200), "error: nesting deeper than 64 levels"},
      {"nesting at the limit", std::string(65, '[') + std::string(65, ']'), "ok: [[[[["},
      {"nesting one past the limit", std::string(66, '[') + std::string(66, ']'), "error: nesting deeper"},
      {"billion laughs", alias_bomb(9, "list"), "error: more than 100000 values"},
      {"merge bomb", alias_bomb(7, "merge"), "error: more than 100000 values"},
      {"alias of a long scalar", "a: &a " + long_scalar + "\nb: [" + repeat("*a, ", 40) + "*a]\n",
       "error: more than 16 MiB of text"},
      {"alias deepens past the limit",
       "a: &a " + std::string(40, '[') + std::string(40, ']') + "\nb: " + std::string(30, '[') + "*a" +
           std::string(30, ']') + "\n",
       "error: nesting deeper than 64 levels"},
      {"recursive sequence alias", "&x [*x]", "error: found recursive alias"},
      {"recursive mapping alias", "&m {a: *m}", "error: found recursive alias"},
      {"merge of itself", "&m {<<: *m}", "error: found recursive alias"},
      {"undefined alias", "a: *nowhere", "error: found undefined alias"},
      {"too many keys", many_keys(100001), "error: more than 100000 values"},
      {"many keys in quick time", many_keys(40000), "ok: {'key0': 0, "},
      {"one long plain scalar", "a: " + std::string(std::size_t{8} << 20, 'y'), "ok: {'a': 'yyyy"},
      {"python object", "a: !!python/object/apply:os.system [ls]", "error: could not determine a constructor"},
      {"python name", "a: !!python/name:os.system", "error: could not determine a constructor"},
      {"verbatim python tag", "a: !<tag:yaml.org,2002:python/object:os.system> x",
       "error: could not determine a constructor"},
      {"local tag", "a: !shell rm -rf /", "error: could not determine a constructor"},
      {"tag directive", "%TAG ! tag:example.com,2000:\n---\na: !run x\n", "error: could not determine a constructor"},
      {"mapping tag on a list", "a: !!map [x]", "error: could not determine a constructor"},
      {"binary tag", "a: !!binary aGVsbG8=", "error: could not determine a constructor"},
      {"merge of a scalar", "<<: 1", "error: while constructing a mapping: expected a mapping or list"},
      {"merge of a list of scalars", "<<: [1, 2]", "error: while constructing a mapping: expected a mapping for"},
      {"mapping as key", "? {a: 1}\n: x", "error: a list or a map cannot be a key"},
      {"many documents", repeat("---\na: 1\n", 100000), "error: expected a single document"},
      {"invalid UTF-8", "a: \xff\xfe", "error: "},
      {"NUL byte", std::string("a: b\0c", 6), "error: "},
      {"tab indentation", "a:\n\tb: 1", "error: "},
      {"unclosed quote", "a: \"" + std::string(100000, 'q'), "error: "},
  };
  for (const auto& c : cases) {
    Outcome outcome = parse_bounded(c.yaml);
    EXPECT_TRUE(outcome.finished) << c.name << ": " << outcome.detail;
    EXPECT_EQ(outcome.detail.substr(0, c.expect.size()), c.expect) << c.name << ": " << outcome.detail.substr(0, 300);
  }
}

TEST(YamlMergeKeys, MergeAsTheReferenceLoaderDoes) {
  struct Case {
    std::string yaml;
    std::string text;  // text form of the mapping under "x"
  };
  std::vector<Case> cases{
      // Own keys win over merged ones; merged keys come first.
      {"base: &b {a: 1, b: 2}\nx:\n  <<: *b\n  b: 3\n", "{'a': 1, 'b': 3}"},
      {"x:\n  c: 0\n  <<: {a: 1}\n", "{'a': 1, 'c': 0}"},
      // In a list of mappings the earlier mapping wins, the later one's keys come first.
      {"x:\n  <<: [{a: 1}, {a: 2, b: 3}]\n", "{'a': 1, 'b': 3}"},
      {"p: &p {a: 1}\nq: &q {b: 2, a: 9}\nx:\n  <<: [*p, *q]\n  c: 3\n", "{'b': 2, 'a': 1, 'c': 3}"},
      // Two merge keys: both apply, the later one's values win.
      {"x:\n  <<: {a: 1}\n  <<: {a: 2, b: 3}\n", "{'a': 2, 'b': 3}"},
      // A merged mapping that merges itself is already flat.
      {"b: &b {<<: {z: 0}, a: 1}\nx: {<<: *b}\n", "{'z': 0, 'a': 1}"},
      {"x: {!!merge <<: {a: 1}}\n", "{'a': 1}"},
      // Quoted "<<" is an ordinary key.
      {"x: {'<<': {a: 1}}\n", "{'<<': {'a': 1}}"},
      {"x: {\"<<\": 1}\n", "{'<<': 1}"},
      {"x:\n  <<: {}\n  a: 1\n", "{'a': 1}"},
  };
  for (const auto& c : cases) {
    YamlValue map = parse_yaml(c.yaml);
    ASSERT_TRUE(map.is_mapping()) << c.yaml;
    ASSERT_NE(map.find("x"), nullptr) << c.yaml;
    EXPECT_EQ(text_form(*map.find("x")), c.text) << c.yaml;
  }
}

TEST(YamlAnchors, AliasesCopyTheAnchoredValue) {
  YamlValue map = parse_yaml(
      "owner: &owner Jyrki Mäkelä\nreviewers: [*owner, Aino]\nlimits: &lim {cpu: 2, memory: 512}\nprod: *lim\n");
  EXPECT_EQ(text_form(*map.find("reviewers")), "['Jyrki Mäkelä', 'Aino']");
  EXPECT_EQ(text_form(*map.find("prod")), "{'cpu': 2, 'memory': 512}");
  // An anchor redefined later names the new value from then on.
  YamlValue redefined = parse_yaml("a: &x 1\nb: *x\nc: &x 2\nd: *x\n");
  EXPECT_EQ(text_form(redefined), "{'a': 1, 'b': 1, 'c': 2, 'd': 2}");
}

}  // namespace hostile_tests
}  // namespace
}  // namespace kesto::ingestion
