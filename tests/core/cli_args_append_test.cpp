#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesto/core/cli_args.hpp"
#include "kesto/core/errors.hpp"

namespace kesto::args {
namespace {

Parser show_parser() {
  Parser p("kesto-authz");
  auto& commands = p.add_subparsers("command", true);
  auto& show = commands.add_parser("show", "Compute a caller's effective permissions.");
  show.add_argument("--subject");
  show.add_argument("--group").append().help("Repeatable.");
  return p;
}

TEST(ArgumentAppend, EachUseAddsOneValueInOrder) {
  const Parser p = show_parser();
  ParsedArgs none = p.parse(std::vector<std::string>{"show"});
  EXPECT_FALSE(none.has("group"));
  EXPECT_FALSE(none.given("group"));

  ParsedArgs two =
      p.parse(std::vector<std::string>{"show", "--group", "platform-eng", "--subject", "u-17", "--group=Ärzte-Team"});
  EXPECT_TRUE(two.given("group"));
  EXPECT_EQ(two.get_list("group"), (std::vector<std::string>{"platform-eng", "Ärzte-Team"}));

  // The same value twice stays twice, as argparse keeps it.
  ParsedArgs repeated = p.parse(std::vector<std::string>{"show", "--group", "ops", "--group", "ops"});
  EXPECT_EQ(repeated.get_list("group"), (std::vector<std::string>{"ops", "ops"}));
}

TEST(ArgumentAppend, UsageAndRefusals) {
  const Parser p = show_parser();
  try {
    p.parse(std::vector<std::string>{"show", "--group"});
    ADD_FAILURE() << "a --group without a value was accepted";
  } catch (const ParseExit& e) {
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.err,
              "usage: kesto-authz show [-h] [--subject SUBJECT] [--group GROUP]\n"
              "kesto-authz show: error: argument --group: expected one argument\n");
  }
  Parser q("prog");
  EXPECT_THROW(q.add_argument("name").append(), ValueError);
}

TEST(ArgumentAppend, ExtendsACopyOfAListDefault) {
  Parser p("prog");
  p.add_argument("--tag").append().default_value(std::vector<std::string>{"base"});
  EXPECT_EQ(p.parse(std::vector<std::string>{}).get_list("tag"), (std::vector<std::string>{"base"}));
  EXPECT_EQ(p.parse(std::vector<std::string>{"--tag", "x"}).get_list("tag"), (std::vector<std::string>{"base", "x"}));
  // The default itself was not extended by the run before.
  EXPECT_EQ(p.parse(std::vector<std::string>{"--tag", "y"}).get_list("tag"), (std::vector<std::string>{"base", "y"}));
}

}  // namespace
}  // namespace kesto::args
