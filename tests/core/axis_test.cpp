// The axis vocabulary: each axis's name, title and settings, and the names that parse.

#include "kesto/core/axis.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kesto {
namespace {

TEST(Axis, NamesTitlesAndSettingsOfEachAxis) {
  Settings settings;
  settings.specs_source_dir = "/srv/tidewater/specs";
  settings.bugs_source_dir = "/srv/tidewater/bugs";
  settings.devops_source_dir = "/srv/tidewater/devops";
  settings.code_source_dir = "/srv/tidewater/src";
  struct Case {
    Axis axis;
    std::string_view name;
    std::string_view title;
    std::string_view source_setting;
    std::string source;
    std::string collection;
  };
  const Case cases[] = {
      {Axis::specs, "specs", "Specs", "KESTO_SPECS_SOURCE_DIR", "/srv/tidewater/specs", "specs"},
      {Axis::bugs, "bugs", "Bugs", "KESTO_BUGS_SOURCE_DIR", "/srv/tidewater/bugs", "bug_memory"},
      {Axis::devops, "devops", "DevOps", "KESTO_DEVOPS_SOURCE_DIR", "/srv/tidewater/devops", "devops"},
      {Axis::code, "code", "Code", "KESTO_CODE_SOURCE_DIR", "/srv/tidewater/src", "code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(axis_name(c.axis), c.name);
    EXPECT_EQ(parse_axis(c.name), std::optional<Axis>(c.axis));
    EXPECT_EQ(axis_title(c.axis), c.title);
    EXPECT_EQ(source_setting_name(c.axis), c.source_setting);
    EXPECT_EQ(settings.*source_member(c.axis), c.source);
    EXPECT_EQ(settings.*collection_member(c.axis), c.collection);
  }
}

TEST(Axis, OnlyExactNamesParse) {
  for (std::string_view name :
       {"", "Specs", "SPECS", " specs", "specs ", "bug", "bug_memory", "graph", "meta", "spécs", "code\n"}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(parse_axis(name), std::nullopt);
  }
}

TEST(Axis, ListsInTheSystemsOrder) {
  static_assert(axis_names(ALL_AXES)[0] == "specs" && axis_names(ALL_AXES)[3] == "code");
  const auto all = axis_names(ALL_AXES);
  EXPECT_EQ(std::string(all[0]) + "," + std::string(all[1]) + "," + std::string(all[2]) + "," + std::string(all[3]),
            "specs,bugs,devops,code");
  const auto prose = axis_names(PROSE_AXES);
  EXPECT_EQ(std::string(prose[0]) + "," + std::string(prose[1]) + "," + std::string(prose[2]), "specs,bugs,devops");
}

TEST(Axis, NameTextsKeepTheOrderGiven) {
  EXPECT_EQ(axis_name_texts(PROSE_AXES), (std::vector<std::string>{"specs", "bugs", "devops"}));
  EXPECT_EQ(axis_name_texts(std::array<Axis, 4>{Axis::specs, Axis::devops, Axis::bugs, Axis::code}),
            (std::vector<std::string>{"specs", "devops", "bugs", "code"}));
  EXPECT_TRUE(axis_name_texts(std::array<Axis, 0>{}).empty());
}

}  // namespace
}  // namespace kesto
