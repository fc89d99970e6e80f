/*
 * Checks the text and colours behind the About window against a temporary database and a fixed
 * clock. The fixture opens a new database for each test, sign_in() and set() write the sign-in
 * record and the settings, and lines() computes the result from what is stored at that moment.
 * These helpers take the database lock themselves and release it on return, so a test that needs
 * the lock directly takes it in an inner block before calling them. Elapsed time, the app's
 * initial state and UTC formatting are checked without a database.
 */
#include "about_window.h"

#include <gtest/gtest.h>

#include "auth_token.h"
#include "clock.h"
#include "settings.h"
#include "temp_dir.h"
#include "wiring.h"

namespace brevora {

// Beside Colour's namespace, where GoogleTest's printer finds it.
void PrintTo(const Colour& c, std::ostream* os) {
  *os << "rgba(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
}

namespace {

constexpr int64_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

class AboutLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_ / L"config.db", {"brevora.exe"});
    ASSERT_TRUE(opened) << opened.error().full_message();
    database_ = *opened;
  }
  // Tests that expect a sync line call this first, since without a stored record lines() reports
  // signed out.
  void sign_in() {
    AuthToken token;
    token.id_token = "id-token";
    token.refresh_token = "refresh-token";
    token.email = "user@example.com";
    token.uid = "uid-1";
    token.expires_at = kNow + 3600;
    token.hardware_id = "hw";
    token.created_at = kNow - 100;
    auto db = database_.lock();
    auto stored = store_auth_token(*db, token);
    ASSERT_TRUE(stored) << stored.error().full_message();
  }
  void set(std::string_view key, std::string_view value) {
    auto db = database_.lock();
    ASSERT_TRUE(set_setting(*db, key, value));
  }
  // Passing kNow instead of the current time makes the elapsed part of the line exact.
  AboutLines lines() {
    auto db = database_.lock();
    return compute_about_lines(*db, read_last_sync, kNow);
  }

  // Declared before database_ so that it is destroyed after it: the handle goes first, then the
  // directory its file lies in.
  TempDir dir_;
  DatabaseHandle database_;
};

TEST_F(AboutLinesTest, NobodySignedInShowsOnlyNotSignedIn) {
  set(kLastSyncAttemptSetting, std::to_string(kNow - 10));
  AboutLines result = lines();
  EXPECT_TRUE(result.signed_out);
  EXPECT_FALSE(result.sync_line);
}

TEST_F(AboutLinesTest, ASignInRecordThatCannotBeReadCountsAsSignedOut) {
  {
    auto db = database_.lock();
    ASSERT_TRUE(
        db->execute("INSERT INTO auth_tokens (id_token, email, uid, expires_at, hardware_id) "
                    "VALUES ('zz-not-hex', 'a@b.c', 'u', 1, 'hw')"));
  }
  EXPECT_TRUE(lines().signed_out);
}

TEST_F(AboutLinesTest, MissingOrUnusableSyncTimeIsNever) {
  sign_in();
  // The absent case has to come first, because nothing in the loop deletes the setting once a
  // value is stored. The last value is a whole number, but it lies past the year 9999, where
  // format_utc_time has no result.
  const std::optional<std::string> stored_times[] = {std::nullopt, "", "abc", "1.5", "17 ", " 17", "99999999999999"};
  for (const auto& stored : stored_times) {
    if (stored) set(kLastSyncAttemptSetting, *stored);
    AboutLines result = lines();
    EXPECT_FALSE(result.signed_out);
    EXPECT_EQ(result.sync_line, "Last Sync: Never") << stored.value_or("(absent)");
    EXPECT_EQ(result.sync_colour, rgb(0xA0A0A0));
  }
}

TEST_F(AboutLinesTest, SyncLineNamesTimeStatusAndElapsedTime) {
  sign_in();
  // Counted back from 22:13:20: 3725 seconds are 3600 + 2 * 60 + 5, hence 21:11:15 and 1h 2m 5s. A
  // negative ago puts the attempt in the future; its time is shown as it is, while the elapsed
  // part stops at 0s. The status is matched with its case, so "Success" ends up as Unknown and
  // grey, just as a missing one does.
  const struct {
    int64_t ago;
    std::optional<std::string> status;
    std::string expected;
    Colour colour;
  } cases[] = {
      {3725, "success", "Last Sync: 2023-11-14 21:11:15 (Success) [1h 2m 5s ago]", rgb(0x009600)},
      {59, "error", "Last Sync: 2023-11-14 22:12:21 (Error) [59s ago]", rgb(0xC80000)},
      {60, "conflict", "Last Sync: 2023-11-14 22:12:20 (Conflict) [1m 0s ago]", rgb(0xC89600)},
      {-500, "success", "Last Sync: 2023-11-14 22:21:40 (Success) [0s ago]", rgb(0x009600)},
      {7200, "Success", "Last Sync: 2023-11-14 20:13:20 (Unknown) [2h 0m 0s ago]", rgb(0xA0A0A0)},
      {5, std::nullopt, "Last Sync: 2023-11-14 22:13:15 (Unknown) [5s ago]", rgb(0xA0A0A0)},
  };
  for (const auto& c : cases) {
    {
      auto db = database_.lock();
      // set() cannot store an absence, so without this the last case would inherit the status of
      // the one before it.
      ASSERT_TRUE(db->execute("DELETE FROM settings WHERE key = 'last_sync_status'"));
    }
    set(kLastSyncAttemptSetting, std::to_string(kNow - c.ago));
    if (c.status) set(kLastSyncStatusSetting, *c.status);
    AboutLines result = lines();
    EXPECT_EQ(result.sync_line, c.expected);
    EXPECT_EQ(result.sync_colour, c.colour) << c.expected;
  }
}

TEST(AboutElapsed, UsesTheLargestUnitThatApplies) {
  // Hours are the largest unit, so 90061 seconds read 25h 1m 1s rather than a day and an hour.
  // Once a larger unit appears, the smaller ones stay even at zero.
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {{0, "[0s ago]"},          {59, "[59s ago]"},        {60, "[1m 0s ago]"},        {3599, "[59m 59s ago]"},
               {3600, "[1h 0m 0s ago]"}, {3725, "[1h 2m 5s ago]"}, {90061, "[25h 1m 1s ago]"}, {-1, "[0s ago]"}};
  for (const auto& c : cases) EXPECT_EQ(elapsed_since(c.seconds), c.text) << c.seconds;
}

TEST(AboutApp, StartsWithTheVersionAndNoLines) {
  AboutApp app = new_about_app(read_last_sync);
  EXPECT_EQ(app.version, "1.0.72");
  EXPECT_FALSE(app.loaded);
  EXPECT_FALSE(app.sync_line);
  EXPECT_FALSE(app.signed_out);
}

TEST(UtcTime, FormatsWholeSecondsWithinYearsOneTo9999) {
  EXPECT_EQ(format_utc_time(0), "1970-01-01 00:00:00");
  EXPECT_EQ(format_utc_time(kNow), "2023-11-14 22:13:20");
  // One second before the epoch has to fall on the previous day, so the division into days must
  // round down and not towards zero.
  EXPECT_EQ(format_utc_time(-1), "1969-12-31 23:59:59");
  EXPECT_EQ(format_utc_time(253402300799), "9999-12-31 23:59:59");
  // Both refused values lie one second outside the range: the first second of year 10000 and the
  // last one before 0001-01-01.
  EXPECT_FALSE(format_utc_time(253402300800));
  EXPECT_FALSE(format_utc_time(-62135596801));
}

}  // namespace
}  // namespace brevora
