/*
 * Checks the verb dispatch, its failure wording and the polling wait without a real service
 * manager. FakeServiceControl takes the place of a backend: tests set its flags and errors first,
 * then read the recorded calls in order. ScriptedProgram does the same for the service's body, and
 * the wait is driven by lambdas that count their queries against the real clock.
 */
#include "internal/platform/service_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/testing/fake_service_control.h"

namespace nimbora::platform {
namespace {

using namespace std::chrono_literals;
using fake::FakeServiceControl;
using testing::ElementsAre;

TEST(IsControlVerbTest, OnlyTheFiveExactVerbs) {
  for (const char* verb : {"install", "uninstall", "start", "stop", "restart"}) {
    EXPECT_TRUE(IsControlVerb(verb)) << verb;
  }
  // Near misses by case, blank, dash or a missing letter: trimming, folding case or matching a
  // prefix would let one of them through.
  for (const char* other : {"Install", "STOP", "", "run", "install ", "-install", "restar"}) {
    EXPECT_FALSE(IsControlVerb(other)) << other;
  }
}

TEST(RunControlVerbTest, FailuresNameTheVerbAndTheDisplayName) {
  struct Case {
    const char* verb;
    bool installed;
    bool running;
    const char* want;
  };
  // Each row puts the fake in a state its verb must refuse. Restart on an installed but idle
  // service shows Stop's error, since the stop comes first.
  const Case cases[] = {
      {"install", true, false,
       "Failed to install Nimbora Agent: service NimboraAgent already exists"},
      {"uninstall", false, false,
       "Failed to uninstall Nimbora Agent: service NimboraAgent is not installed"},
      {"start", false, false,
       "Failed to start Nimbora Agent: service NimboraAgent is not installed"},
      {"stop", true, false, "Failed to stop Nimbora Agent: The service has not been started."},
      {"restart", true, false,
       "Failed to restart Nimbora Agent: The service has not been started."},
  };
  for (const auto& c : cases) {
    FakeServiceControl control;
    control.installed = c.installed;
    control.running = c.running;
    auto result = RunControlVerb(control, c.verb);
    ASSERT_FALSE(result) << c.verb;
    EXPECT_EQ(result.error().message(), c.want);
    // The cause stays attached for callers that look beneath the wording.
    ASSERT_NE(result.error().cause(), nullptr);
  }
}

TEST(RunControlVerbTest, VerbsReachTheirActions) {
  FakeServiceControl control;
  ASSERT_TRUE(RunControlVerb(control, "install"));
  ASSERT_TRUE(RunControlVerb(control, "start"));
  ASSERT_TRUE(RunControlVerb(control, "restart"));
  EXPECT_TRUE(control.running);
  ASSERT_TRUE(RunControlVerb(control, "stop"));
  ASSERT_TRUE(RunControlVerb(control, "uninstall"));
  EXPECT_FALSE(control.installed);
  // The restart appears as its two halves, "stop" then "start", with no entry of its own.
  EXPECT_THAT(control.calls, ElementsAre("install", "start", "stop", "start", "stop", "uninstall"));
}

TEST(RunControlVerbTest, RestartDoesNotStartAfterAFailedStop) {
  FakeServiceControl control;
  control.installed = true;
  control.running = true;
  control.stop_error = Error("Access is denied.");
  auto result = RunControlVerb(control, "restart");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to restart Nimbora Agent: Access is denied.");
  // No "start" follows: the failed stop ended the restart.
  EXPECT_THAT(control.calls, ElementsAre("stop"));
}

struct ScriptedProgram : ServiceProgram {
  Result<void> start_result;
  Result<void> stop_result;
  int starts = 0;
  int stops = 0;
  Result<void> Start() override {
    ++starts;
    return start_result;
  }
  Result<void> Stop() override {
    ++stops;
    return stop_result;
  }
};

TEST(FakeServiceControlTest, RunStartsWaitsForTheStopRequestAndReturnsStopsResult) {
  FakeServiceControl control;
  ScriptedProgram program;
  program.stop_result = Fail("context deadline exceeded");
  // Run blocks until a stop is requested, so the request comes from a second thread. It may arrive
  // before Run begins to wait, and must count even then.
  std::thread stopper([&] { control.RequestStop(); });
  auto result = control.Run(program);
  // Joined before any ASSERT: leaving the test with a joinable thread would end the whole process.
  stopper.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  EXPECT_EQ(program.stops, 1);

  // Nobody requests a stop on this control, so Run can return only because Start failed; a program
  // that never started must not be stopped.
  ScriptedProgram refusing;
  refusing.start_result = Fail("no engine");
  FakeServiceControl other;
  auto refused = other.Run(refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no engine");
  EXPECT_EQ(refusing.stops, 0);
}

TEST(WaitUntilStoppedTest, EndsOnStoppedOnTimeOutOrOnAFailingQuery) {
  int queries = 0;
  // Answers false, false, true: the count goes up before the comparison.
  auto stops_on_third = [&]() -> Result<bool> { return ++queries == 3; };
  ASSERT_TRUE(WaitUntilStopped(stops_on_third, 10s, 1ms));
  EXPECT_EQ(queries, 3);

  queries = 0;
  auto never = [&]() -> Result<bool> {
    ++queries;
    return false;
  };
  ASSERT_TRUE(WaitUntilStopped(never, 60ms, 10ms));  // the time-out is not an error
  // Sleeps never end early, so at most seven queries fit, at 0, 10 and so on up to 60 ms. The low
  // lower bound leaves room for a slow machine.
  EXPECT_GE(queries, 2);
  EXPECT_LE(queries, 8);

  queries = 0;
  auto fails_second = [&]() -> Result<bool> {
    if (++queries == 2) return Fail("query service status: access denied");
    return false;
  };
  // The long time-out shows that the error itself ends the wait, with no further query.
  auto failed = WaitUntilStopped(fails_second, 10s, 1ms);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "query service status: access denied");
  EXPECT_EQ(queries, 2);
}

}  // namespace
}  // namespace nimbora::platform
