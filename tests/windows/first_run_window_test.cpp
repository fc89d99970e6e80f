/*
 * Runs the first-run step on a temporary database with counters in place of the window and the
 * message box, then checks what was shown and what the flag holds. The step shows the window
 * unless the flag is exactly "true", and in the cases here it leaves "true" behind even when the
 * window fails or its registration is refused. The window registry is not part of the fixture, so
 * a test that registers a window itself also has to release it.
 */
#include "first_run_window.h"

#include <gtest/gtest.h>

#include <thread>

#include "settings.h"
#include "temp_dir.h"
#include "window_registry.h"

namespace brevora {
namespace {

// The real step with the window and the message box replaced by recorders;
// the windows themselves run in the end-to-end tests.
class FirstRunStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_ / L"config.db", {"brevora.exe"});
    ASSERT_TRUE(opened) << opened.error().full_message();
    database_ = *opened;
    ui_.show_window = [this]() -> Status {
      ++windows_;
      // Sampled here because the registration lasts only while the window runs; after the step
      // returns it is gone.
      registered_while_shown_ = is_window_open(WindowKind::FirstRunNotification);
      // The database stays usable while the window is open.
      std::thread other([this] { (void)database_.lock(); });
      // If the step held the database lock while showing the window, the other thread would wait
      // for the lock and this one for the thread, so the mistake would show as a hang.
      other.join();
      if (window_fails_) return Error("Failed to run first run notification window", Error("no display"));
      return success();
    };
    ui_.show_message_box = [this] { ++message_boxes_; };
  }

  std::optional<std::string> flag() {
    auto db = database_.lock();
    auto value = get_setting(*db, kFirstRunSetting);
    EXPECT_TRUE(value);
    // A failed read also gives nullopt, as an absent flag does; the expectation above tells the
    // two apart.
    return value ? *value : std::nullopt;
  }
  void set_flag(std::string_view value) {
    auto db = database_.lock();
    ASSERT_TRUE(set_setting(*db, kFirstRunSetting, value));
  }

  TempDir dir_;
  DatabaseHandle database_;
  FirstRunUi ui_;
  int windows_ = 0;
  int message_boxes_ = 0;
  bool window_fails_ = false;
  bool registered_while_shown_ = false;
};

TEST_F(FirstRunStepTest, ShowsOnceThenNeverAgain) {
  EXPECT_FALSE(flag());
  run_first_run_step(database_, ui_);
  EXPECT_EQ(windows_, 1);
  EXPECT_TRUE(registered_while_shown_);
  EXPECT_FALSE(is_window_open(WindowKind::FirstRunNotification));
  EXPECT_EQ(flag(), "true");
  run_first_run_step(database_, ui_);
  run_first_run_step(database_, ui_);
  EXPECT_EQ(windows_, 1);
  EXPECT_EQ(message_boxes_, 0);
}

TEST_F(FirstRunStepTest, OnlyExactlyTrueCountsAsShown) {
  for (const char* stored : {"TRUE", "True", "yes", "1", ""}) {
    set_flag(stored);
    // The step writes "true" each round and windows_ keeps adding up, so each value is stored
    // afresh and the count is compared with the start of its round.
    int before = windows_;
    run_first_run_step(database_, ui_);
    EXPECT_EQ(windows_, before + 1) << stored;
    EXPECT_EQ(flag(), "true") << stored;
  }
}

TEST_F(FirstRunStepTest, AWindowThatCannotRunFallsBackToTheMessageBox) {
  window_fails_ = true;
  run_first_run_step(database_, ui_);
  EXPECT_EQ(windows_, 1);
  EXPECT_EQ(message_boxes_, 1);
  EXPECT_FALSE(is_window_open(WindowKind::FirstRunNotification));
  EXPECT_EQ(flag(), "true");
}

TEST_F(FirstRunStepTest, ARefusedRegistrationShowsNothingButCountsAsShown) {
  // Holding the registration plays a second window of the same kind. Unlike a window that fails to
  // run, a refusal brings up no message box.
  std::optional<uint32_t> held = register_window(WindowKind::FirstRunNotification);
  ASSERT_TRUE(held);
  run_first_run_step(database_, ui_);
  // Released before the checks, so the kind is free again for the tests that follow in the same
  // process.
  unregister_window(*held);
  EXPECT_EQ(windows_, 0);
  EXPECT_EQ(message_boxes_, 0);
  EXPECT_EQ(flag(), "true");
}

TEST_F(FirstRunStepTest, AfterTheFlagIsDeletedTheWindowShowsAgain) {
  run_first_run_step(database_, ui_);
  {
    auto db = database_.lock();
    ASSERT_TRUE(db->execute("DELETE FROM settings WHERE key = 'first_run_notification_shown'"));
  }
  run_first_run_step(database_, ui_);
  EXPECT_EQ(windows_, 2);
}

}  // namespace
}  // namespace brevora
