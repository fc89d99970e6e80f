/*
 * Sets PINs through set_pin and checks them with verify_pin and is_pin_set on a database opened
 * for each test. Some tests also read or write the pin_auth table directly, to see what is stored
 * and to plant a row that set_pin would not write. An error and a wrong PIN are kept apart
 * throughout: verify_pin fails when it has no usable row and gives false when the text does not
 * match.
 */
#include "pin_service.h"

#include <gtest/gtest.h>

#include <string>

#include "temp_dir.h"

namespace brevora {
namespace {

class PinServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_ / L"config.db", {"brevora.exe"});
    ASSERT_TRUE(opened) << opened.error().full_message();
    database_ = *opened;
  }

  int64_t pin_rows() {
    auto db = database_.lock();
    auto stmt = db->prepare("SELECT COUNT(*) FROM pin_auth");
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt->column_int64(0);
  }

  // An error is recorded as a test failure before false is returned, so
  // EXPECT_FALSE(verifies(...)) cannot pass quietly because the check itself broke.
  bool verifies(std::string_view pin) {
    auto result = verify_pin(database_, pin);
    EXPECT_TRUE(result) << result.error().full_message();
    return result && *result;
  }

  TempDir dir_;
  DatabaseHandle database_;
};

TEST_F(PinServiceTest, VerifyingBeforeAnyPinIsAnErrorNotAMismatch) {
  auto result = verify_pin(database_, "1234");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to get PIN data");
  auto set = is_pin_set(database_);
  ASSERT_TRUE(set);
  EXPECT_FALSE(*set);
}

TEST_F(PinServiceTest, OnlyTheExactTextVerifies) {
  ASSERT_TRUE(set_pin(database_, "4821"));
  auto set = is_pin_set(database_);
  ASSERT_TRUE(set);
  EXPECT_TRUE(*set);

  EXPECT_TRUE(verifies("4821"));
  // Padded, shortened, lengthened, reordered and empty: nothing is trimmed and no partial match
  // counts.
  for (const char* wrong : {"4821 ", " 4821", "482", "48210", "1284", ""}) EXPECT_FALSE(verifies(wrong)) << wrong;
}

TEST_F(PinServiceTest, StoresASaltedHashNeverThePin) {
  ASSERT_TRUE(set_pin(database_, "4821"));
  auto db = database_.lock();
  auto stmt = db->prepare("SELECT pin_hash, salt, typeof(pin_hash), typeof(salt) FROM pin_auth");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(stmt->column_text(2), "blob");
  EXPECT_EQ(stmt->column_text(3), "blob");
  EXPECT_EQ(stmt->column_blob(0).size(), 32u);
  EXPECT_EQ(stmt->column_blob(1).size(), 32u);
  std::string hash_text(reinterpret_cast<const char*>(stmt->column_blob(0).data()), 32);
  EXPECT_EQ(hash_text.find("4821"), std::string::npos);
}

TEST_F(PinServiceTest, SettingAgainReplacesTheOnlyRow) {
  ASSERT_TRUE(set_pin(database_, "1111"));
  ASSERT_TRUE(set_pin(database_, "2222"));
  EXPECT_EQ(pin_rows(), 1);
  EXPECT_TRUE(verifies("2222"));
  EXPECT_FALSE(verifies("1111"));
}

TEST_F(PinServiceTest, TheSamePinSetTwiceGetsANewSalt) {
  // Returns a copy of the salt and gives up the lock on return, before set_pin is next called with
  // the handle.
  auto salt = [&] {
    auto db = database_.lock();
    auto stmt = db->prepare("SELECT salt FROM pin_auth");
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt->column_blob(0);
  };
  ASSERT_TRUE(set_pin(database_, "5555"));
  auto first = salt();
  ASSERT_TRUE(set_pin(database_, "5555"));
  EXPECT_NE(salt(), first);
  EXPECT_TRUE(verifies("5555"));
}

TEST_F(PinServiceTest, AnyTextIsAcceptedIncludingEmptyAndNonAscii) {
  for (const char* pin : {"", "pässwörd ключ", "12 34"}) {
    ASSERT_TRUE(set_pin(database_, pin)) << pin;
    EXPECT_TRUE(verifies(pin)) << pin;
  }
  ASSERT_TRUE(set_pin(database_, ""));
  // An empty PIN is a PIN like the others: it matches only empty text, not a space.
  EXPECT_FALSE(verifies(" "));
}

TEST_F(PinServiceTest, ARowThatIsNotTwoByteStringsCannotBeVerified) {
  {
    // The block gives the lock back before verify_pin is called with the handle.
    auto db = database_.lock();
    // Both values are stored as text, so even the PIN "abc", equal to the stored hash column,
    // gives an error and not a match.
    ASSERT_TRUE(db->execute("INSERT INTO pin_auth (pin_hash, salt) VALUES ('abc', 'def')"));
  }
  auto result = verify_pin(database_, "abc");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to get PIN data");
}

}  // namespace
}  // namespace brevora
