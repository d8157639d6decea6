#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kesto/server/state.hpp"

namespace kesto::server {
namespace {

struct CountingBuilder {
  std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
  std::chrono::milliseconds delay{0};
  std::string slow_project;  // only this project's build waits, when set
  std::shared_ptr<std::atomic<bool>> building = std::make_shared<std::atomic<bool>>(false);
  // When set, the slow build waits (at most five seconds) until the test releases it.
  std::shared_ptr<std::atomic<bool>> release;
  std::shared_ptr<std::atomic<bool>> released_in_time = std::make_shared<std::atomic<bool>>(false);

  system::KestoSystem operator()(const Settings& settings) const {
    builds->fetch_add(1);
    if (slow_project.empty() || settings.project == slow_project) {
      *building = true;
      std::this_thread::sleep_for(delay);
      if (release) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!*release && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        *released_in_time = release->load();
      }
    }
    if (settings.project == "broken") throw RuntimeError("cannot assemble");
    system::KestoSystem system;
    system.settings = settings;
    system.project_id = "00" + std::to_string(builds->load() % 10);
    system.environment = settings.environment;
    return system;
  }
};

TEST(SystemCache, DefaultPairIsServedWithoutCaching) {
  CountingBuilder builder;
  ServerState state(builder);
  Settings settings;
  settings.project = "alpha";
  state.set_settings(settings);
  state.set_system(builder(settings));
  EXPECT_EQ(state.system_for(settings, "alpha"), state.system());
  EXPECT_EQ(state.system_for(settings, "alpha", std::string("dev")), state.system());
  EXPECT_EQ(state.cached_system_count(), 0u);

  auto other = state.system_for(settings, "alpha", std::string("prd"));
  EXPECT_NE(other, state.system());
  EXPECT_EQ(other->settings.project, "alpha");
  EXPECT_EQ(other->settings.environment, "prd");
  EXPECT_EQ(state.system_for(settings, "alpha", std::string("prd")), other);
  EXPECT_EQ(state.cached_system_count(), 1u);
  EXPECT_EQ(builder.builds->load(), 2);
}

TEST(SystemCache, ConcurrentFirstCallsBuildOnce) {
  CountingBuilder builder;
  builder.delay = std::chrono::milliseconds(50);
  ServerState state(builder);
  Settings settings;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const system::KestoSystem>> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { seen[i] = state.system_for(settings, "beta", std::string("col")); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builder.builds->load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(SystemCache, CachedLookupDoesNotWaitForAnotherBuild) {
  CountingBuilder builder;
  builder.slow_project = "delta";
  builder.release = std::make_shared<std::atomic<bool>>(false);
  ServerState state(builder);
  Settings settings;
  auto cached = state.system_for(settings, "gamma");
  // A slow build of another pair holds the build lock meanwhile.
  std::thread other([&] { state.system_for(settings, "delta"); });
  while (!*builder.building) std::this_thread::yield();
  // Served while the other build still holds the build lock: the build only ends once
  // released here, so a look-up that waited for the lock would stall it to its time-out.
  EXPECT_EQ(state.system_for(settings, "gamma"), cached);
  *builder.release = true;
  other.join();
  EXPECT_TRUE(builder.released_in_time->load());
  EXPECT_EQ(state.cached_system_count(), 2u);
}

TEST(SystemCache, LeastRecentlyUsedPairIsReleasedAtCapacity) {
  CountingBuilder builder;
  ServerState state(builder, /*cache_capacity*/ 2);
  Settings settings;
  settings.project = "alpha";
  state.set_settings(settings);
  auto held = state.system_for(settings, "alpha", std::string("e1"));
  state.system_for(settings, "alpha", std::string("e2"));
  state.system_for(settings, "alpha", std::string("e1"));  // e2 is now the least recent
  state.system_for(settings, "alpha", std::string("e3"));
  EXPECT_EQ(state.cached_system_count(), 2u);
  EXPECT_EQ(builder.builds->load(), 3);
  EXPECT_EQ(state.system_for(settings, "alpha", std::string("e1")), held);  // still cached
  EXPECT_EQ(builder.builds->load(), 3);
  state.system_for(settings, "alpha", std::string("e2"));  // released earlier: built again
  EXPECT_EQ(builder.builds->load(), 4);
  EXPECT_EQ(state.cached_system_count(), 2u);
  EXPECT_EQ(held->environment, "e1");  // a released system stays valid for its holder
}

TEST(SystemCache, FailedBuildCachesNothing) {
  CountingBuilder builder;
  ServerState state(builder);
  Settings settings;
  EXPECT_THROW(state.system_for(settings, "broken"), RuntimeError);
  EXPECT_THROW(state.system_for(settings, "broken"), RuntimeError);
  EXPECT_EQ(builder.builds->load(), 2);
  EXPECT_EQ(state.cached_system_count(), 0u);
}

TEST(SettingsSnapshot, ReadersKeepTheRecordTheyHold) {
  ServerState state;
  EXPECT_EQ(state.settings(), nullptr);
  Settings first;
  first.top_k = 3;
  state.set_settings(first);
  auto held = state.settings();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto now = state.settings();
      ASSERT_TRUE(now->top_k == 3 || now->top_k == 7);
    }
  });
  for (int i = 0; i < 200; ++i) {
    Settings next;
    next.top_k = i % 2 ? 3 : 7;
    state.set_settings(next);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(held->top_k, 3);
}

TEST(SessionMaps, ChoicesAreKeptPerKey) {
  ServerState state;
  state.set_session_project("a", "alpha");
  state.set_session_environment("a", "prd");
  EXPECT_EQ(state.session_project("a"), "alpha");
  EXPECT_EQ(state.session_project("b"), std::nullopt);
  Settings settings;
  EXPECT_EQ(state.active_environment(settings, "a"), "prd");
  EXPECT_EQ(state.active_environment(settings, "b"), "dev");
}

}  // namespace
}  // namespace kesto::server
