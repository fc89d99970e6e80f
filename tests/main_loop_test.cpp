// The main loop's timing rules: the 900 s jobs and the update job, which
// must never start checks back to back whatever interval the service asks.
#include "main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace brevora {
namespace {

using namespace std::chrono_literals;

const SteadyTime t0 = std::chrono::steady_clock::time_point() + 100h;

TEST(MainLoopTimers, JobsFallDueAtWholeSecondsAbove899) {
  EXPECT_FALSE(job_interval_elapsed(t0, t0));
  EXPECT_FALSE(job_interval_elapsed(t0, t0 + 899s));
  EXPECT_FALSE(job_interval_elapsed(t0, t0 + 899s + 999ms));
  EXPECT_TRUE(job_interval_elapsed(t0, t0 + 900s));
  EXPECT_TRUE(job_interval_elapsed(t0, t0 + 5000s));
}

TEST(UpdateJob, NeverAsksOnTheFirstPassAndThenAfterTheServiceInterval) {
  UpdateJobTimer timer;
  EXPECT_FALSE(timer.should_ask(t0, 24));
  EXPECT_FALSE(timer.should_ask(t0 + 1ms, 24));
  EXPECT_FALSE(timer.should_ask(t0 + 24h - 1s, 24));
  EXPECT_TRUE(timer.should_ask(t0 + 24h, 24));
  timer.started(t0 + 24h);
  EXPECT_FALSE(timer.should_ask(t0 + 36h, 24));
  EXPECT_TRUE(timer.should_ask(t0 + 36h, 12));  // a shorter interval stored meanwhile
}

TEST(UpdateJob, AZeroOrTinyIntervalStillLeavesFifteenMinutesBetweenChecks) {
  for (uint32_t hours : {0u, 1u}) {
    UpdateJobTimer timer;
    EXPECT_FALSE(timer.should_ask(t0, hours));
    // Every 1 ms pass of a quarter of an hour: no ask at all.
    int asks = 0;
    for (auto now = t0; now < t0 + 15min; now += 1s) asks += timer.should_ask(now, hours);
    EXPECT_EQ(asks, 0) << hours;
    const auto first = t0 + std::max<std::chrono::seconds>(std::chrono::hours(hours), 15min);
    EXPECT_TRUE(timer.should_ask(first, hours)) << hours;
    timer.started(first);
    EXPECT_FALSE(timer.should_ask(first + 1ms, hours)) << hours;
    EXPECT_FALSE(timer.should_ask(first + 15min - 1s, hours)) << hours;
  }
}

TEST(UpdateJob, AnAskThatStartsNothingIsRepeatedAfterFifteenMinutes) {
  UpdateJobTimer timer;
  timer.should_ask(t0, 24);
  ASSERT_TRUE(timer.should_ask(t0 + 24h, 24));
  timer.not_started(t0 + 24h);  // not due yet, or no client
  EXPECT_FALSE(timer.should_ask(t0 + 24h + 1s, 24));
  EXPECT_FALSE(timer.should_ask(t0 + 24h + 15min - 1s, 24));
  EXPECT_TRUE(timer.should_ask(t0 + 24h + 15min, 24));
  timer.started(t0 + 24h + 15min);
  EXPECT_FALSE(timer.should_ask(t0 + 24h + 30min, 24));
  EXPECT_TRUE(timer.should_ask(t0 + 48h + 15min, 24));
}

std::atomic<bool> release_check{false};
std::atomic<int> checks_run{0};

void slow_check() {
  ++checks_run;
  while (!release_check.load()) std::this_thread::sleep_for(1ms);
}

TEST(UpdateJob, AtMostOneCheckIsInFlight) {
  ASSERT_FALSE(update_check_in_flight());
  ASSERT_TRUE(start_update_check_thread(slow_check));
  EXPECT_TRUE(update_check_in_flight());
  EXPECT_FALSE(start_update_check_thread(slow_check));
  EXPECT_FALSE(start_update_check_thread(slow_check));

  release_check = true;
  for (int i = 0; i < 5000 && update_check_in_flight(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(update_check_in_flight());
  EXPECT_EQ(checks_run.load(), 1);

  ASSERT_TRUE(start_update_check_thread(slow_check));
  for (int i = 0; i < 5000 && update_check_in_flight(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(checks_run.load(), 2);
}

}  // namespace
}  // namespace brevora
