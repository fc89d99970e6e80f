/*
 * Drives the button handlers of the PIN windows without drawing anything: a test fills in the
 * fields of an app struct, calls a click function and reads back the message, the stage and the
 * close flag. The fixture supplies the database, plants PINs and triggers and counts what is left.
 * The two resets for a forgotten PIN delete the sensitive triggers and store a new PIN as one
 * change, which refuse_pin_writes() puts to the test by making the second half fail.
 * click_reset_and_delete opens the database by path instead of taking the handle, so the fixture
 * keeps both.
 */
#include "pin_windows.h"

#include <gtest/gtest.h>

#include "encryption.h"
#include "hook.h"
#include "pin_service.h"
#include "temp_dir.h"

namespace brevora {
namespace {

class PinWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / L"config.db";
    auto opened = open_database(path_, {"brevora.exe"});
    ASSERT_TRUE(opened) << opened.error().full_message();
    db_ = *opened;
  }

  void set_stored_pin(std::string_view pin) { ASSERT_TRUE(set_pin(db_, pin)); }
  // False for a wrong PIN as well as for a check that failed, for example because no PIN is
  // stored.
  bool verifies(std::string_view pin) {
    auto verified = verify_pin(db_, pin);
    return verified && *verified;
  }

  // Inserts the row directly, with the same replacement bytes whether it is sensitive or not. The
  // tests only ask whether the row is there, not what it expands to.
  void plant(std::string_view trigger, int64_t sensitive) {
    auto db = db_.lock();
    auto stmt = db->prepare(
        "INSERT INTO mappings (trigger, replacement_type, replacement_data, is_sensitive, created_at, updated_at) "
        "VALUES (?, 0, X'6869', ?, 1, 1)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, trigger));
    ASSERT_TRUE(stmt->bind_int64(2, sensitive));
    ASSERT_TRUE(stmt->run());
  }
  int64_t count(std::string_view where) {
    auto db = db_.lock();
    // A condition cannot be bound as a parameter, so it is joined into the statement; callers pass
    // fixed text only.
    auto stmt = db->prepare("SELECT COUNT(*) FROM mappings WHERE " + std::string(where));
    EXPECT_TRUE(stmt);
    // COUNT(*) gives one row even when nothing matches, so a step without a row means an error and
    // not zero.
    EXPECT_TRUE(*stmt->step());
    return stmt->column_int64(0);
  }
  // Makes every PIN write fail inside the database.
  void refuse_pin_writes() {
    // Call this after set_stored_pin(), which would be refused too. ABORT undoes only the failing
    // statement, so triggers deleted earlier in the same transaction come back only if the handler
    // rolls the whole transaction back.
    auto db = db_.lock();
    ASSERT_TRUE(
        db->execute("CREATE TRIGGER refuse_pin BEFORE INSERT ON pin_auth BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  // Leads the handler to the fixture's own file, so that its changes show up in count() and
  // verifies().
  DatabasePathSource own_path() {
    return [this]() -> Result<std::filesystem::path> { return path_; };
  }

  TempDir dir_;
  std::filesystem::path path_;
  DatabaseHandle db_;
};

template <typename App>
std::string shown(const App& app) {
  // Text left over in a hidden message must not satisfy a comparison, so it is replaced here.
  return app.show_message ? app.message : "(none)";
}

TEST_F(PinWindowsTest, SetupChecksEmptyThenMismatchThenLength) {
  struct Case {
    const char* pin;
    const char* confirmation;
    const char* message;
  };
  // "123" with "124" is both too short and mismatched, so its message proves which check comes
  // first. The last case is three characters in six bytes: a length counted in bytes would let it
  // through.
  const Case cases[] = {
      {"", "", "Please enter a PIN"},
      {"1234", "5678", "PINs do not match"},
      {"123", "124", "PINs do not match"},
      {"123", "123", "PIN must be at least 4 characters"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9", "PIN must be at least 4 characters"},
  };
  for (const Case& c : cases) {
    PinSetupApp app;
    app.pin = c.pin;
    app.confirm_pin = c.confirmation;
    click_set_pin(app, db_);
    EXPECT_EQ(shown(app), c.message) << c.pin;
    EXPECT_FALSE(app.close);
  }
  // None of the refused forms may have stored a PIN.
  EXPECT_FALSE(*is_pin_set(db_));

  PinSetupApp app;
  app.pin = app.confirm_pin = "2468";
  click_set_pin(app, db_);
  EXPECT_TRUE(app.close);
  EXPECT_TRUE(verifies("2468"));
}

TEST_F(PinWindowsTest, ResetVerifiesTheCurrentPinBeforeANewOne) {
  set_stored_pin("1111");
  // One app goes through the whole test, because the stage and the message have to carry over from
  // click to click.
  PinResetApp app;
  click_verify_current_pin(app, db_);
  EXPECT_EQ(shown(app), "Please enter your current PIN");
  app.current_pin = "2222";
  click_verify_current_pin(app, db_);
  EXPECT_EQ(shown(app), "Invalid PIN");
  // A wrong PIN leaves the stage as it is, so another attempt can follow at once.
  EXPECT_EQ(app.stage, PinResetStage::VerifyCurrentPin);
  app.current_pin = "1111";
  click_verify_current_pin(app, db_);
  // Success also has to hide the "Invalid PIN" of the attempt before.
  EXPECT_FALSE(app.show_message);
  ASSERT_EQ(app.stage, PinResetStage::SetNewPin);

  app.new_pin = "333";
  app.confirm_pin = "333";
  click_set_new_pin(app, db_);
  EXPECT_EQ(shown(app), "PIN must be at least 4 characters");
  app.new_pin = app.confirm_pin = "3333";
  click_set_new_pin(app, db_);
  EXPECT_TRUE(app.close);
  EXPECT_TRUE(verifies("3333"));
  EXPECT_FALSE(verifies("1111"));
}

TEST_F(PinWindowsTest, ResetWithoutAStoredPinShowsTheError) {
  PinResetApp app;
  app.current_pin = "1111";
  click_verify_current_pin(app, db_);
  // rfind with position 0 can match only at the start, so this compares the prefix and leaves the
  // underlying cause open. A missing PIN is reported as an error and not as a wrong PIN.
  EXPECT_EQ(shown(app).rfind("Error: Failed to get PIN data", 0), 0u) << shown(app);
}

TEST_F(PinWindowsTest, ForgottenPinDeletesOnlySensitiveTriggersAndStoresTheNewPin) {
  set_stored_pin("1111");
  plant("secret", 1);
  plant("plain", 0);
  PinResetApp app;
  app.current_pin = "9999";
  click_verify_current_pin(app, db_);
  EXPECT_EQ(shown(app), "Invalid PIN");
  // This stage is reached without a verified PIN; the failed attempt before it only has to be no
  // obstacle.
  click_forgot_pin(app);
  ASSERT_EQ(app.stage, PinResetStage::ResetAndDelete);

  app.new_pin = "5555";
  app.confirm_pin = "5556";
  click_reset_and_delete(app, own_path());
  EXPECT_EQ(shown(app), "PINs do not match");
  // A form that is refused must not have deleted anything yet.
  EXPECT_EQ(count("is_sensitive = 1"), 1);

  app.confirm_pin = "5555";
  click_reset_and_delete(app, own_path());
  EXPECT_TRUE(app.close);
  EXPECT_EQ(count("is_sensitive = 1"), 0);
  EXPECT_EQ(count("is_sensitive = 0"), 1);
  EXPECT_TRUE(verifies("5555"));
}

TEST_F(PinWindowsTest, ForgottenPinKeepsTheTriggersWhenTheNewPinCannotBeStored) {
  set_stored_pin("1111");
  plant("secret", 1);
  refuse_pin_writes();
  PinResetApp app;
  click_forgot_pin(app);
  app.new_pin = app.confirm_pin = "5555";
  click_reset_and_delete(app, own_path());
  EXPECT_EQ(shown(app).rfind("Failed to set PIN: ", 0), 0u) << shown(app);
  EXPECT_FALSE(app.close);
  // Had the deletion been kept on its own, the triggers would be lost while the old PIN still
  // applied.
  EXPECT_EQ(count("is_sensitive = 1"), 1);
  EXPECT_TRUE(verifies("1111"));
}

TEST_F(PinWindowsTest, ForgottenPinReportsAMissingPathOrDatabase) {
  PinResetApp app;
  click_forgot_pin(app);
  // The form has to be valid, or its own message would come up before the path is asked for.
  app.new_pin = app.confirm_pin = "5555";
  click_reset_and_delete(app, []() -> Result<std::filesystem::path> { return Error("no folder"); });
  EXPECT_EQ(shown(app), "Failed to get database path: no folder");
  // SQLite can create a missing file but not a missing folder, so the path leads through a folder
  // that does not exist.
  const std::filesystem::path missing = dir_ / L"absent" / L"config.db";
  click_reset_and_delete(app, [&]() -> Result<std::filesystem::path> { return missing; });
  EXPECT_EQ(shown(app).rfind("Failed to connect to database: ", 0), 0u) << shown(app);
  EXPECT_FALSE(app.close);
}

TEST_F(PinWindowsTest, ChangePinChecksInOrderAndNeedsTheRightCurrentPin) {
  struct Case {
    const char* current;
    const char* new_pin;
    const char* confirmation;
    const char* message;
  };
  // No PIN is stored yet: a case that reached the check of the current PIN
  // would show "Error verifying current PIN".
  const Case cases[] = {
      {"", "5678", "5678", "Please enter your current PIN"},
      {"1234", "", "", "Please enter a new PIN"},
      {"1234", "5678", "5679", "New PINs do not match"},
      {"1234", "567", "567", "PIN must be at least 4 characters"},
      {"1234", "1234", "1234", "New PIN must be different from current PIN"},
  };
  // In the last case the confirmation and the length are fine, which leaves only the comparison
  // with the current PIN. It works on the two typed texts, as there is no stored PIN to compare
  // with.
  for (const Case& c : cases) {
    ChangePinApp app;
    app.current_pin = c.current;
    app.new_pin = c.new_pin;
    app.confirm_pin = c.confirmation;
    click_change_pin(app, db_);
    EXPECT_EQ(shown(app), c.message);
  }

  ChangePinApp no_pin;
  no_pin.current_pin = "1234";
  // With the form in order, the handler now gets as far as the stored PIN and fails there, which
  // must read differently from an incorrect one.
  no_pin.new_pin = no_pin.confirm_pin = "5678";
  click_change_pin(no_pin, db_);
  EXPECT_EQ(shown(no_pin).rfind("Error verifying current PIN: ", 0), 0u) << shown(no_pin);

  set_stored_pin("1234");
  ChangePinApp wrong;
  wrong.current_pin = "4321";
  wrong.new_pin = wrong.confirm_pin = "5678";
  click_change_pin(wrong, db_);
  EXPECT_EQ(shown(wrong), "Current PIN is incorrect");
  EXPECT_TRUE(verifies("1234"));

  ChangePinApp right;
  right.current_pin = "1234";
  right.new_pin = right.confirm_pin = "5678";
  click_change_pin(right, db_);
  EXPECT_TRUE(right.close);
  EXPECT_TRUE(verifies("5678"));
}

TEST_F(PinWindowsTest, TrayResetWalksThreeStagesAndNeedsTheExactWord) {
  set_stored_pin("1111");
  plant("secret", 1);
  plant("plain", 0);
  // Loaded before the reset, so the engine holds its own copy of "secret". Deleting the row does
  // not change that copy until reload_triggers() runs.
  SharedHookState engine(init_hook_state(db_), [] {});
  ASSERT_NE(engine.lock()->lookup.find("secret"), nullptr);

  ConfirmPinResetApp app;
  app.has_sensitive_triggers = true;
  click_continue(app);
  EXPECT_EQ(shown(app), "Please enter a new PIN");
  // Too short and mismatched at once: the mismatch is reported first, and the length only when
  // both fields agree.
  app.new_pin = "22";
  app.confirm_pin = "2";
  click_continue(app);
  EXPECT_EQ(shown(app), "PINs do not match");
  app.confirm_pin = "22";
  click_continue(app);
  EXPECT_EQ(shown(app), "PIN must be at least 4 characters");
  app.new_pin = app.confirm_pin = "2222";
  click_continue(app);
  EXPECT_FALSE(app.show_message);
  ASSERT_EQ(app.stage, ConfirmPinResetStage::Confirm);
  click_yes_reset(app);
  ASSERT_EQ(app.stage, ConfirmPinResetStage::FinalConfirmation);

  bool reloaded = false;
  // The handler knows nothing of the engine; it calls this once the reset has succeeded. The flag
  // shows whether it did.
  auto reload = [&] {
    engine.reload_triggers();
    reloaded = true;
  };
  // The word is compared exactly, without trimming or ignoring case, and a refused word must leave
  // the sensitive trigger in place.
  for (const char* typed : {"reset", " RESET", "RESET ", ""}) {
    app.typed_confirmation = typed;
    click_reset_pin(app, db_, reload);
    EXPECT_EQ(shown(app), "Please type 'RESET' exactly to confirm") << typed;
    EXPECT_EQ(count("is_sensitive = 1"), 1);
  }
  EXPECT_FALSE(reloaded);

  app.typed_confirmation = "RESET";
  click_reset_pin(app, db_, reload);
  EXPECT_TRUE(app.close);
  EXPECT_TRUE(reloaded);
  EXPECT_EQ(count("is_sensitive = 1"), 0);
  EXPECT_EQ(count("is_sensitive = 0"), 1);
  EXPECT_TRUE(verifies("2222"));
  EXPECT_EQ(engine.lock()->lookup.find("secret"), nullptr) << "the deleted trigger no longer expands";
  EXPECT_NE(engine.lock()->lookup.find("plain"), nullptr);
}

TEST_F(PinWindowsTest, TrayResetIsAllOrNothing) {
  set_stored_pin("1111");
  plant("secret", 1);
  refuse_pin_writes();
  ConfirmPinResetApp app;
  app.new_pin = app.confirm_pin = "2222";
  // The first two stages work on the app alone, so the refused write comes to light only in
  // click_reset_pin.
  click_continue(app);
  click_yes_reset(app);
  app.typed_confirmation = "RESET";
  bool reloaded = false;
  click_reset_pin(app, db_, [&] { reloaded = true; });
  EXPECT_EQ(shown(app).rfind("Failed to reset PIN: Failed to set new PIN: ", 0), 0u) << shown(app);
  EXPECT_FALSE(app.close);
  // After a failure the engine's triggers still match the database, so there is nothing to reload.
  EXPECT_FALSE(reloaded);
  EXPECT_EQ(count("is_sensitive = 1"), 1);
  EXPECT_TRUE(verifies("1111"));
}

}  // namespace
}  // namespace brevora
