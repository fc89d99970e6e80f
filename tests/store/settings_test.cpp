/*
 * Writes and reads settings by key on a database opened for each test, and checks how a flag is
 * read from an optional value. A key never written reads as success with no value, which differs
 * from a stored empty string.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace brevora {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_ / L"config.db", {"brevora.exe"});
    ASSERT_TRUE(opened) << opened.error().full_message();
    handle_ = *opened;
  }
  int64_t count_rows() {
    auto db = handle_.lock();
    auto stmt = db->prepare("SELECT COUNT(*) FROM settings");
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt->column_int64(0);
  }
  TempDir dir_;
  DatabaseHandle handle_;
};

TEST_F(SettingsTest, MissingKeyIsAbsentNotEmpty) {
  auto db = handle_.lock();
  auto value = get_setting(*db, "never_written");
  ASSERT_TRUE(value);
  EXPECT_FALSE(value->has_value());
}

TEST_F(SettingsTest, ValuesRoundTripUnchanged) {
  // The last value would drop the table if it were pasted into the SQL; the query after the loop
  // shows the table is still there.
  const std::string values[] = {"", "it's \"quoted\", with, commas", "line\nbreak", "'; DROP TABLE settings; --"};
  for (const auto& value : values) {
    {
      auto db = handle_.lock();
      ASSERT_TRUE(set_setting(*db, "sample", value));
      auto read = get_setting(*db, "sample");
      ASSERT_TRUE(read && read->has_value());
      EXPECT_EQ(**read, value);
    }
  }
  auto db = handle_.lock();
  EXPECT_TRUE(db->prepare("SELECT 1 FROM settings").ok());
}

TEST_F(SettingsTest, ReplacingKeepsOneRowAndRenewsTime) {
  // Compared with a count taken first, so the test does not need the new table to be empty.
  int64_t before = count_rows();
  {
    auto db = handle_.lock();
    ASSERT_TRUE(set_setting(*db, "k", "1"));
    // Sets the time back to 5, so the next write shows a renewed time without any waiting.
    ASSERT_TRUE(db->execute("UPDATE settings SET updated_at = 5 WHERE key = 'k'"));
    ASSERT_TRUE(set_setting(*db, "k", "2"));
  }
  EXPECT_EQ(count_rows(), before + 1);
  auto db = handle_.lock();
  auto stmt = db->prepare("SELECT value, updated_at FROM settings WHERE key = 'k'");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(stmt->column_text(0), "2");
  EXPECT_GT(stmt->column_int64(1), 5);
}

TEST(FlagReading, OnlyExactTrueIsSet) {
  EXPECT_TRUE(is_true(std::string("true")));
  EXPECT_FALSE(is_true(std::string("True")));
  EXPECT_FALSE(is_true(std::string("")));
  EXPECT_FALSE(is_true(std::nullopt));
}

}  // namespace
}  // namespace brevora
