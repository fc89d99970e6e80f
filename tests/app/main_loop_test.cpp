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

// Feeds made-up times to the main loop's timers, so hours pass without sleeping, and checks the
// answer on each side of every limit. A timer is stateful: a should_ask or should_request call can
// start it, and started or not_started then moves its next due time, so the order of calls within
// a test matters. The deadline tests check the other half, turning the timers into one wake-up
// time and that into a wait in milliseconds. Only the last test uses real threads and real time.
// t0 lies 100 h after the clock's epoch, so times before it and SteadyTime::min() are distinct
// cases.
const SteadyTime t0 = std::chrono::steady_clock::time_point() + 100h;

// Elapsed time is cut to whole seconds before it is compared: 899 s and 999 ms still counts as
// 899, so the job falls due at exactly 900 s.
TEST(MainLoopTimers, JobsFallDueAtWholeSecondsAbove899) {
  EXPECT_FALSE(job_interval_elapsed(t0, t0));
  EXPECT_FALSE(job_interval_elapsed(t0, t0 + 899s));
  EXPECT_FALSE(job_interval_elapsed(t0, t0 + 899s + 999ms));
  EXPECT_TRUE(job_interval_elapsed(t0, t0 + 900s));
  EXPECT_TRUE(job_interval_elapsed(t0, t0 + 5000s));
}

// The first call only starts the count and answers false. The interval is passed on every call, so
// a change takes effect at once: after a start at t0 + 24h, the time t0 + 36h is too early for 24
// hours but due for 12.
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
    // The floor applies only below a quarter of an hour: 0 hours gives 15 minutes, while 1 hour
    // stays 1 hour.
    const auto first = t0 + std::max<std::chrono::seconds>(std::chrono::hours(hours), 15min);
    EXPECT_TRUE(timer.should_ask(first, hours)) << hours;
    timer.started(first);
    EXPECT_FALSE(timer.should_ask(first + 1ms, hours)) << hours;
    EXPECT_FALSE(timer.should_ask(first + 15min - 1s, hours)) << hours;
  }
}

TEST(UpdateJob, AnAskThatStartsNothingIsRepeatedAfterFifteenMinutes) {
  UpdateJobTimer timer;
  // The answer is dropped on purpose: this call is the first pass, which starts the 24 hours.
  timer.should_ask(t0, 24);
  ASSERT_TRUE(timer.should_ask(t0 + 24h, 24));
  timer.not_started(t0 + 24h);  // not due yet, or no client
  EXPECT_FALSE(timer.should_ask(t0 + 24h + 1s, 24));
  EXPECT_FALSE(timer.should_ask(t0 + 24h + 15min - 1s, 24));
  EXPECT_TRUE(timer.should_ask(t0 + 24h + 15min, 24));
  // A real start brings back the full interval, counted from the repeated ask: 24h + 15min + 24h
  // gives the 48h + 15min below.
  timer.started(t0 + 24h + 15min);
  EXPECT_FALSE(timer.should_ask(t0 + 24h + 30min, 24));
  EXPECT_TRUE(timer.should_ask(t0 + 48h + 15min, 24));
}

TEST(SyncRequestJob, StopsAtAMarkWithoutASignInAndASignInStartsItAgain) {
  SyncRequestTimer timer(t0);
  EXPECT_FALSE(timer.should_request(t0, true));
  EXPECT_FALSE(timer.should_request(t0 + 899s, true));
  EXPECT_TRUE(timer.should_request(t0 + 900s, true));
  // A request moves the mark to the time it was made, so the next one is due at t0 + 1800s.
  EXPECT_EQ(timer.timer(), t0 + 900s);

  // Signed out at the next mark: stopped, and no request however long.
  EXPECT_FALSE(timer.should_request(t0 + 1000s, false));
  // Being signed out matters only at a mark: at 1000 s just 100 s had passed since the last one,
  // but here the full 900 s have, so the timer is cleared instead of a request being made.
  EXPECT_FALSE(timer.should_request(t0 + 1800s, false));
  EXPECT_EQ(timer.timer(), std::nullopt);
  EXPECT_FALSE(timer.should_request(t0 + 9000s, false));

  // A sign-in starts it from that moment.
  EXPECT_FALSE(timer.should_request(t0 + 10'000s, true));
  EXPECT_EQ(timer.timer(), t0 + 10'000s);
  EXPECT_FALSE(timer.should_request(t0 + 10'899s, true));
  EXPECT_TRUE(timer.should_request(t0 + 10'900s, true));
}

// The sign-out at 100 s leaves the timer running, yet the return at 600 s still resets it: the
// request comes at 600 + 900 = 1500 s, not at the old mark of 900 s.
TEST(SyncRequestJob, ASignInBeforeTheMarkStartsTheIntervalAfresh) {
  SyncRequestTimer timer(t0);
  EXPECT_FALSE(timer.should_request(t0 + 100s, false));
  EXPECT_FALSE(timer.should_request(t0 + 600s, true));
  EXPECT_FALSE(timer.should_request(t0 + 900s, true));
  EXPECT_TRUE(timer.should_request(t0 + 1500s, true));
}

// Between passes the loop sleeps until the nearest timed job; a job that is
// due while a sign-in job runs waits for that job's end instead.
TEST(LoopDeadline, IsTheNearestOfTheTimers) {
  struct Case {
    const char* name;
    // In order: last snapshot (due 30 s later), last token check and last sync request (each due
    // 900 s later), the time of the next update ask, and whether a sign-in job is busy. An empty
    // token check means due at once, an empty sync request means stopped.
    LoopTimers timers;
    SteadyTime expected;
  };
  // Far beyond the other deadlines, so the update check cannot be the nearest one in these cases.
  const SteadyTime never = t0 + 1000h;
  const Case cases[] = {
      {"snapshot renewal first", {t0, t0, t0, never, false}, t0 + 30s},
      {"snapshot bounds a far update check", {t0 + 10s, t0, std::nullopt, never, true}, t0 + 40s},
      {"token check", {t0 + 880s, t0 + 5s, t0 + 20s, never, false}, t0 + 905s},
      {"sync request", {t0 + 880s, t0 + 20s, t0 + 5s, never, false}, t0 + 905s},
      {"stopped sync", {t0 + 880s, t0 + 20s, std::nullopt, never, false}, t0 + 910s},
      {"token check never run", {t0, std::nullopt, t0, never, false}, SteadyTime::min()},
      {"update check", {t0, t0, t0, t0 + 12s, false}, t0 + 12s},
      {"update timer not yet started", {t0, t0, t0, SteadyTime::min(), false}, SteadyTime::min()},
      {"busy sign-in defers the 900 s jobs", {t0 + 880s, std::nullopt, t0, never, true}, t0 + 910s},
      {"busy sign-in keeps the update check", {t0, t0, t0, t0 + 3s, true}, t0 + 3s},
  };
  for (const Case& c : cases) EXPECT_EQ(next_loop_deadline(c.timers), c.expected) << c.name;
}

// Rounding down would wake the loop just before the job is due, to find nothing to do. A deadline
// already past gives 0; for SteadyTime::min() a plain subtraction of t0 would overflow, so that
// case needs its own care.
TEST(LoopDeadline, WaitIsRoundedUpToWholeMillisecondsAndNeverNegative) {
  EXPECT_EQ(wait_timeout_ms(t0 + 30s, t0), 30000u);
  EXPECT_EQ(wait_timeout_ms(t0 + 1us, t0), 1u);
  EXPECT_EQ(wait_timeout_ms(t0 + 1500us, t0), 2u);
  EXPECT_EQ(wait_timeout_ms(t0, t0), 0u);
  EXPECT_EQ(wait_timeout_ms(t0 - 5s, t0), 0u);
  EXPECT_EQ(wait_timeout_ms(SteadyTime::min(), t0), 0u);
}

// The loop sleeps until next_ask_at, so it has to agree with should_ask to the second. Before the
// first pass it gives SteadyTime::min(), which makes the loop run at once.
TEST(UpdateJob, NextAskIsWhenShouldAskFirstAnswersTrue) {
  UpdateJobTimer timer;
  EXPECT_EQ(timer.next_ask_at(24), SteadyTime::min());
  timer.should_ask(t0, 24);
  EXPECT_EQ(timer.next_ask_at(24), t0 + 24h);
  EXPECT_EQ(timer.next_ask_at(0), t0 + 15min);
  // The largest interval the service can store keeps a deadline in range.
  EXPECT_GT(timer.next_ask_at(UINT32_MAX), t0 + 24h * 365 * 50);
  timer.not_started(t0 + 24h);
  EXPECT_EQ(timer.next_ask_at(24), t0 + 24h + 15min);
  EXPECT_FALSE(timer.should_ask(timer.next_ask_at(24) - 1s, 24));
  EXPECT_TRUE(timer.should_ask(timer.next_ask_at(24), 24));
}

std::atomic<bool> release_check{false};
std::atomic<int> checks_run{0};

// Stays in flight until the test sets release_check, so the refused starts surely meet a running
// check. The flag is never set back, so the second check ends by itself.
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
  // Gives the thread at least 5 s to finish, but a check that hangs fails the test instead of
  // blocking it.
  for (int i = 0; i < 5000 && update_check_in_flight(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(update_check_in_flight());
  // The two refused starts were dropped, not queued: only the first check ran.
  EXPECT_EQ(checks_run.load(), 1);

  ASSERT_TRUE(start_update_check_thread(slow_check));
  for (int i = 0; i < 5000 && update_check_in_flight(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(checks_run.load(), 2);
}

}  // namespace
}  // namespace brevora
