// Each axis of a built system: the pipeline that serves it and its collection's name, as the
// settings name the collection.

#include "kesto/system/axes.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::IsolatedHomeTest;

const std::string kTinyEmbedder = std::string(KESTO_TEST_FIXTURES) + "/models/tiny-bert";

class SystemAxes : public IsolatedHomeTest {};

TEST_F(SystemAxes, EachAxisHasItsOwnPipelineAndCollection) {
  const stdfs::path store = work.path() / "store";
  const Settings settings = Settings::build(SettingsSources{{{"persist_dir", store.string()},
                                                             {"embed_model", kTinyEmbedder},
                                                             {"code_embed_model", ""},
                                                             {"project", "tidewater"},
                                                             {"environment", "pre"},
                                                             {"bugs_collection", "bug_memory"},
                                                             {"devops_collection", "work_items"},
                                                             {"rerank_enabled", false},
                                                             {"query_expansion_enabled", false}},
                                                            std::vector<stdfs::path>{}});
  const system::KestoSystem built = system::build_system(settings, system::BuildOptions{.auto_register = true});
  struct Case {
    Axis axis;
    const std::shared_ptr<RagPipeline>* member;
    std::string collection;
  };
  const Case cases[] = {
      {Axis::specs, &built.specs, "001_pre_specs"},
      {Axis::bugs, &built.bugs, "001_pre_bug_memory"},
      {Axis::devops, &built.devops, "001_pre_work_items"},
      {Axis::code, &built.code, "001_pre_code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(axis_name(c.axis)));
    ASSERT_NE(system::axis_pipeline(built, c.axis), nullptr);
    EXPECT_EQ(system::axis_pipeline(built, c.axis).get(), c.member->get());
    EXPECT_EQ(system::axis_collection(built, c.axis), c.collection);
  }
}

}  // namespace
}  // namespace kesto
