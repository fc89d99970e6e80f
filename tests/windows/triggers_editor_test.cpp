/*
 * Drives the triggers editor against a real database in a temporary directory and checks what it
 * shows and what it leaves in the table. A typical test plants rows with plain SQL, loads the app,
 * works its forms and buttons through the same functions the window uses, and then reads the table
 * back with SQL. Form actions collect requests, and carrying those out is a separate step, which
 * lets some tests apply them to the rows alone. Engine reloads and sync requests reach the fixture
 * through callbacks set at load. Larger tables get their own fixture, because there the rows after
 * the first page arrive through a loader while the app is already usable.
 */
#include "triggers_editor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "auth_token.h"
#include "capture_stderr.h"
#include "clock.h"
#include "encryption.h"
#include "hook.h"
#include "pin_service.h"
#include "settings.h"
#include "temp_dir.h"

namespace brevora {
namespace {

// The same uid goes into the stored token and into the encryption of planted rows, so a signed-in
// editor can open what sealed() produced.
constexpr const char* kUid = "user-1";
constexpr int64_t kOld = 1000;  // stored times of rows the tests plant

// A row exactly as the table holds it, with the replacement still in raw bytes so that sealed data
// and invalid UTF-8 can be compared byte for byte. stored() fills it by position, so the field
// order must match the column order of its SELECT.
struct StoredRow {
  int64_t id;
  std::string trigger;
  std::vector<uint8_t> data;
  int64_t flag;
  int64_t type;
  int64_t created_at;
  int64_t updated_at;
};

class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_ / L"config.db", {"brevora.exe"});
    ASSERT_TRUE(opened) << opened.error().full_message();
    db_ = *opened;
    // The engine state is made before a test plants its rows, so the save tests depend on
    // reload_triggers() to bring later rows in.
    engine_ = std::make_unique<SharedHookState>(init_hook_state(db_), [] {});
  }

  // Stores a token that runs out expires_in seconds from now, an hour by default. Sensitive rows
  // need it both to be decrypted on load and to be encrypted when added or changed.
  void sign_in(int64_t expires_in = 3600) {
    AuthToken token;
    token.id_token = "id-token";
    token.refresh_token = "refresh-token";
    token.email = "user@example.com";
    token.uid = kUid;
    token.expires_at = unix_now() + expires_in;
    token.hardware_id = "hw";
    token.created_at = unix_now();
    auto db = db_.lock();
    ASSERT_TRUE(store_auth_token(*db, token));
  }

  void sign_out() {
    auto db = db_.lock();
    ASSERT_TRUE(delete_auth_token(*db));
  }

  // Writes a row past the editor, so a test can store what its forms would not produce, such as
  // bytes that are not UTF-8 or a flag of 7. A failed ASSERT in here returns from this helper
  // only; the calling test goes on.
  void plant(std::string_view trigger, const std::vector<uint8_t>& data, int64_t flag, int64_t type = 0) {
    auto db = db_.lock();
    auto stmt = db->prepare(
        "INSERT INTO mappings (trigger, replacement_type, replacement_data, is_sensitive, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, trigger));
    ASSERT_TRUE(stmt->bind_int64(2, type));
    ASSERT_TRUE(stmt->bind_blob(3, data));
    ASSERT_TRUE(stmt->bind_int64(4, flag));
    ASSERT_TRUE(stmt->bind_int64(5, kOld));
    // One more than created_at, 1001 against 1000, so that swapping the two columns, or rewriting
    // an untouched row, shows up in a comparison.
    ASSERT_TRUE(stmt->bind_int64(6, kOld + 1));
    ASSERT_TRUE(stmt->run());
  }
  void plant_plain(std::string_view trigger, std::string_view text, int64_t type = 0) {
    plant(trigger, std::vector<uint8_t>(text.begin(), text.end()), 0, type);
  }
  static std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
  std::vector<uint8_t> sealed(std::string_view text) {
    auto data = encrypt_with_user_key(text, kUid);
    EXPECT_TRUE(data);
    return *data;
  }

  // Returns the whole table keyed by trigger, in byte order. Reading a missing trigger with []
  // quietly gives an empty row, so tests that care about presence check the size or use at() or
  // count() as well.
  std::map<std::string, StoredRow> stored() {
    std::map<std::string, StoredRow> rows;
    auto db = db_.lock();
    auto stmt = db->prepare(
        "SELECT id, trigger, replacement_data, is_sensitive, replacement_type, created_at, updated_at FROM mappings");
    EXPECT_TRUE(stmt);
    while (*stmt->step()) {
      // The flag comes before the type here, the reverse of their order in the INSERT of plant().
      StoredRow r{stmt->column_int64(0), stmt->column_text(1),  stmt->column_blob(2), stmt->column_int64(3),
                  stmt->column_int64(4), stmt->column_int64(5), stmt->column_int64(6)};
      rows[r.trigger] = r;
    }
    return rows;
  }

  // Opens the editor as the window would and then attaches the callbacks. They capture the
  // fixture, so the app must not outlive the test; a local variable in the test body meets that.
  TriggersEditorApp load() {
    auto app = load_triggers_editor(db_);
    EXPECT_TRUE(app) << app.error().full_message();
    app->reload_engine = [this] { engine_->reload_triggers(); };
    app->sync_saved_changes = [this] { ++sync_requests_; };
    return std::move(*app);
  }

  // Asks the running engine, not the database, so it tells whether a reload has happened since the
  // row was stored.
  bool engine_knows(std::string_view trigger) { return engine_->lock()->lookup.find(trigger) != nullptr; }

  // The result points into the app's row list, so it has to be used before anything adds, removes
  // or re-sorts rows.
  static const TriggerRow& find_row(const TriggersEditorApp& app, std::string_view trigger) {
    for (const TriggerRow& row : app.table.rows)
      if (row.trigger == trigger) return row;
    // ADD_FAILURE records the failure without leaving the function, so there must still be a row
    // to refer to; a static one outlives the call.
    ADD_FAILURE() << "no row " << trigger;
    static TriggerRow none;
    return none;
  }

  // Fills in and submits the add form the way a user would. Submitting only fills the requests;
  // carry_out_requests is what reaches the database, and on a refusal it leaves the form open with
  // its text.
  void add(TriggersEditorApp& app, std::string trigger, std::string replacement, bool sensitive = false) {
    app.table.open_add_form();
    app.table.new_trigger = std::move(trigger);
    app.table.new_replacement = std::move(replacement);
    app.table.new_is_sensitive = sensitive;
    TableRequests requests;
    app.table.submit_add_form(requests);
    carry_out_requests(app, requests);
  }

  // Members are destroyed in reverse order, so the engine and the database handle go before the
  // directory. Windows does not delete a file that is still open, so dir_ has to stay first.
  TempDir dir_;
  DatabaseHandle db_;
  std::unique_ptr<SharedHookState> engine_;
  // Counts the calls of the sync callback, so a test can tell one request from none or several.
  int sync_requests_ = 0;
};

TEST_F(EditorTest, LoadSortsRowsAndOpensWithoutGatesWhenNothingIsSensitive) {
  for (const char* name : {"b", "B", "ab", "a"}) plant_plain(name, std::string("for ") + name, 2);
  {
    auto db = db_.lock();
    ASSERT_TRUE(store_pin(*db, "1234"));  // a PIN alone raises no gate
  }
  TriggersEditorApp app = load();
  std::vector<std::string> order;
  for (const TriggerRow& row : app.table.rows) order.push_back(row.trigger);
  // Order is by byte value and so case-sensitive: 'B' is 66, 'a' is 97 and 'b' is 98, and "a"
  // precedes "ab" as its prefix.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "ab", "b"}));
  EXPECT_EQ(app.table.rows[0].replacement, "for B");
  EXPECT_EQ(app.table.rows[0].replacement_type, 2);
  EXPECT_FALSE(app.pin_setup_required);
  EXPECT_FALSE(app.pin_verification_required);
  EXPECT_EQ(choose_view(app), EditorView::Editor);
}

TEST_F(EditorTest, SensitiveRowsOpenOnTheSetupGateWithoutAPinAndOnVerificationWithOne) {
  sign_in();
  plant("secret", sealed("hidden text"), 1);
  TriggersEditorApp first = load();
  EXPECT_EQ(find_row(first, "secret").replacement, "hidden text");
  EXPECT_TRUE(first.pin_setup_required);
  EXPECT_FALSE(first.pin_verification_required);
  EXPECT_EQ(choose_view(first), EditorView::PinSetup);

  // The two fields agree here, so the only possible objection is the length of three.
  first.new_pin = "123";
  first.confirm_pin = "123";
  submit_pin_setup(first);
  EXPECT_EQ(first.pin_setup_error, "PIN must be at least 4 characters");
  first.new_pin = "1234";
  // confirm_pin is not filled in again. Whether it still holds "123" or was cleared, it differs
  // from "1234", so the mismatch is what gets reported.
  submit_pin_setup(first);
  EXPECT_EQ(first.pin_setup_error, "PINs do not match");
  // Neither refused attempt may leave a PIN behind, or the next opening would ask for one the user
  // never managed to set.
  EXPECT_FALSE(*is_pin_set(db_));
  first.new_pin = "1234";
  first.confirm_pin = "1234";
  submit_pin_setup(first);
  EXPECT_FALSE(first.pin_setup_error);
  EXPECT_EQ(choose_view(first), EditorView::Editor) << "no verification follows a setup";
  EXPECT_TRUE(*verify_pin(db_, "1234"));

  // Every later opening asks for the PIN.
  TriggersEditorApp second = load();
  EXPECT_FALSE(second.pin_setup_required);
  EXPECT_EQ(choose_view(second), EditorView::PinVerification);
  // Submitting an empty field directly gives a message, whereas click_verify_pin ignores an empty
  // field, as the next test shows.
  submit_pin_verification(second);
  EXPECT_EQ(second.pin_verify_error, "Please enter a PIN");
  second.entered_pin = "9999";
  submit_pin_verification(second);
  EXPECT_EQ(second.pin_verify_error, "Invalid PIN");
  // The wrong PIN stays in the field and the gate stays closed.
  EXPECT_EQ(second.entered_pin, "9999");
  EXPECT_EQ(choose_view(second), EditorView::PinVerification);
  second.entered_pin = "1234";
  click_verify_pin(second);
  EXPECT_FALSE(second.pin_verify_error);
  EXPECT_FALSE(second.pin_verifying);
  EXPECT_EQ(choose_view(second), EditorView::Editor);
}

TEST_F(EditorTest, VerifyButtonDoesNothingWithAnEmptyFieldAndAMissingPinRowIsAnError) {
  sign_in();
  plant("secret", sealed("x"), 1);
  TriggersEditorApp app = load();
  // With a sensitive row and no PIN, loading picks the setup gate. Switching the flags by hand
  // gives a verification with no PIN row to check against, which must end in an error and not in
  // an open editor.
  app.pin_setup_required = false;
  app.pin_verification_required = true;
  click_verify_pin(app);
  EXPECT_FALSE(app.pin_verify_error);
  app.entered_pin = "1234";
  submit_pin_verification(app);
  ASSERT_TRUE(app.pin_verify_error);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // rest of the message is left unchecked.
  EXPECT_EQ(app.pin_verify_error->rfind("Error verifying PIN: Failed to get PIN data", 0), 0u) << *app.pin_verify_error;
  EXPECT_TRUE(app.pin_verification_required);
}

// When the PIN store cannot be read, the editor must not show sensitive
// triggers, nor offer to set up a PIN over one that may exist.
TEST_F(EditorTest, AFailingPinCheckKeepsTheVerificationGateClosed) {
  sign_in();
  plant("secret", sealed("hidden"), 1);
  {
    auto db = db_.lock();
    ASSERT_TRUE(store_pin(*db, "1234"));
    // Dropping the table makes the PIN lookup itself fail, which is a different case from a lookup
    // that finds no PIN.
    ASSERT_TRUE(db->execute("DROP TABLE pin_auth"));
  }
  TriggersEditorApp app = load();
  EXPECT_FALSE(app.pin_setup_required);
  EXPECT_TRUE(app.pin_verification_required);
  // This is the correct PIN, yet it cannot open the gate, because the check ends in an error and
  // an error does not count as a match.
  app.entered_pin = "1234";
  submit_pin_verification(app);
  EXPECT_TRUE(app.pin_verify_error);
  EXPECT_EQ(choose_view(app), EditorView::PinVerification);
}

TEST_F(EditorTest, UndecryptableRowsShowTheMarkerAndSaveWritesTheirSealedBytesBack) {
  sign_in();
  const std::vector<uint8_t> secret = sealed("the real secret");
  plant("secret", secret, 1, 5);
  plant_plain("plain", "visible");
  // 0xFF and 0xFE never occur in valid UTF-8, so these bytes would not survive being turned into
  // display text and back.
  const std::vector<uint8_t> bad_utf8{'o', 'k', 0xFF, 0xFE};
  plant("broken", bad_utf8, 0);
  plant("odd", {'z'}, 7);  // a sensitive flag that is neither 0 nor 1
  // Removing the token takes away the uid needed to decrypt, so the row sealed above loads as
  // unreadable.
  sign_out();

  CaptureStderr err;
  TriggersEditorApp app = load();
  EXPECT_EQ(find_row(app, "secret").replacement, kDecryptionErrorMarker);
  EXPECT_NE(err.text().find("Failed to decrypt sensitive mapping for trigger 'secret': "), std::string::npos);
  EXPECT_TRUE(app.pin_setup_required);

  // Save while signed out: the sealed bytes need no key, so it succeeds.
  click_save(app);
  ASSERT_FALSE(app.notice) << *app.notice;
  auto rows = stored();
  // If Save wrote back what the list shows, the marker text would replace the secret for good. The
  // original bytes, flag and type must all come through.
  EXPECT_EQ(rows["secret"].data, secret);
  EXPECT_EQ(rows["secret"].flag, 1);
  EXPECT_EQ(rows["secret"].type, 5);
  EXPECT_EQ(rows["broken"].data, bad_utf8);
  EXPECT_EQ(rows["odd"].data, (std::vector<uint8_t>{'z'}));
  EXPECT_EQ(rows["odd"].flag, 7);
  EXPECT_EQ(rows["plain"].data, (std::vector<uint8_t>{'v', 'i', 's', 'i', 'b', 'l', 'e'}));
}

TEST_F(EditorTest, AddStoresAtOnceRefusesDuplicatesAndSensitiveWithoutSignIn) {
  plant_plain("omw", "on my way");
  TriggersEditorApp app = load();

  add(app, "brb", "be right back");
  EXPECT_FALSE(app.table.adding);
  EXPECT_TRUE(app.table.new_trigger.empty());
  // This reference is used only before the next add, which may move the rows.
  const TriggerRow& added = find_row(app, "brb");
  // The new row gets its database id at once, so a later edit or delete can find the stored row.
  ASSERT_TRUE(added.id);
  EXPECT_EQ(stored().at("brb").id, *added.id);
  EXPECT_EQ(app.table.rows[0].trigger, "brb") << "kept sorted";

  CaptureStderr err;
  // The trigger is already in the table, so the insert fails. The form stays open with its text
  // and no second row appears in the list.
  add(app, "omw", "again");
  ASSERT_TRUE(app.notice);
  EXPECT_EQ(app.notice->rfind("Failed to add mapping to database for trigger 'omw': ", 0), 0u) << *app.notice;
  EXPECT_NE(err.text().find(*app.notice), std::string::npos);
  EXPECT_TRUE(app.table.adding);
  EXPECT_EQ(app.table.new_replacement, "again");
  EXPECT_EQ(app.table.rows.size(), 2u);

  app.notice.reset();
  {
    CaptureStderr refused;
    add(app, "pw", "hunter2", true);
    EXPECT_NE(refused.text().find("Cannot encrypt sensitive trigger 'pw': User not authenticated"), std::string::npos);
  }
  // The user is told what to do, and keeps what was typed.
  EXPECT_EQ(app.notice, std::string(kSignInForSensitiveTriggers));
  EXPECT_TRUE(app.table.adding);
  EXPECT_EQ(app.table.new_trigger, "pw");
  EXPECT_EQ(app.table.new_replacement, "hunter2");
  EXPECT_TRUE(app.table.new_is_sensitive);
  EXPECT_EQ(stored().count("pw"), 0u);

  sign_in();
  app.notice.reset();
  add(app, "pw", "hunter2", true);
  EXPECT_FALSE(app.notice);
  EXPECT_EQ(find_row(app, "pw").replacement, "hunter2");
  EXPECT_EQ(stored().at("pw").flag, 1);
  // The stored bytes must differ from the typed text, which shows that the row was encrypted and
  // not merely flagged.
  EXPECT_NE(stored().at("pw").data, (std::vector<uint8_t>{'h', 'u', 'n', 't', 'e', 'r', '2'}));

  // Cancel keeps what was added and drops an in-memory delete.
  TableRequests requests;
  app.table.click_delete(find_row(app, "omw").key, requests);
  carry_out_requests(app, requests);
  // Cancel writes nothing that would need a key, so it has to work signed out too.
  sign_out();
  click_cancel(app);
  EXPECT_TRUE(app.close_requested);
  // "omw" is still stored because its delete was never saved; with "brb" and "pw" that makes
  // three.
  EXPECT_EQ(stored().size(), 3u);
}

TEST_F(EditorTest, SaveWritesEditsAndDeletesKeepsTimesOfUntouchedRowsAndReloadsTheEngine) {
  plant_plain("keep", "unchanged", 4);
  plant_plain("edit", "before");
  plant_plain("gone", "delete me");
  TriggersEditorApp app = load();
  add(app, "fresh", "new row");

  TableRequests requests;
  app.table.click_edit(find_row(app, "edit").key);
  app.table.edit_replacement = "after";
  app.table.submit_edit_form(requests);
  app.table.click_delete(find_row(app, "gone").key, requests);
  carry_out_requests(app, requests);
  // Adding stores the row immediately, but the engine learns of it only when Save reloads it.
  EXPECT_FALSE(engine_knows("fresh"));

  // Taken before the save and compared with >=, since the save may fall within the same second.
  const int64_t before_save = unix_now();
  click_save(app);
  ASSERT_FALSE(app.notice) << *app.notice;
  EXPECT_TRUE(app.close_requested) << "nothing sensitive: no reminder";
  EXPECT_EQ(sync_requests_, 1);
  EXPECT_TRUE(engine_knows("fresh"));
  EXPECT_TRUE(engine_knows("edit"));
  EXPECT_FALSE(engine_knows("gone"));

  auto rows = stored();
  // Four rows were in play, "keep", "edit", "gone" and "fresh", and one was deleted.
  ASSERT_EQ(rows.size(), 3u);
  // Times of 1000 and 1001 after the save prove that Save did not touch this row.
  EXPECT_EQ(rows["keep"].created_at, kOld);
  EXPECT_EQ(rows["keep"].updated_at, kOld + 1);
  EXPECT_EQ(rows["keep"].type, 4);
  EXPECT_EQ(rows["edit"].created_at, kOld);
  EXPECT_GE(rows["edit"].updated_at, before_save);
  EXPECT_EQ(rows["edit"].data, (std::vector<uint8_t>{'a', 'f', 't', 'e', 'r'}));
  EXPECT_GE(rows["fresh"].updated_at, before_save);
}

// A sync may write the table while the window is open; Save carries out only
// what the user did in the window.
TEST_F(EditorTest, SaveLeavesRowsTheWindowNeverShowedAlone) {
  plant_plain("edit", "before");
  plant_plain("gone", "delete me");
  plant_plain("replaced", "shown copy");
  plant_plain("refreshed", "shown copy");
  plant_plain("reused", "shown copy");
  TriggersEditorApp app = load();
  // Read now because the simulated sync deletes this row and gives its id to another trigger.
  const int64_t reused_id = *find_row(app, "reused").id;
  {
    // Meanwhile a sync pulls a new trigger, replaces two rows with newer
    // cloud copies (under new ids), and another device's deletion frees an
    // id that the next pulled trigger takes.
    auto db = db_.lock();
    // The CAST stores the text as a blob, like the replacements the other rows hold. The time 5000
    // is later than the planted 1001 and marks the rows that came from the sync.
    ASSERT_TRUE(
        db->execute("INSERT INTO mappings (trigger, replacement_data, created_at, updated_at) "
                    "VALUES ('pulled', CAST('from the cloud' AS BLOB), 5000, 5000)"));
    ASSERT_TRUE(
        db->execute("INSERT OR REPLACE INTO mappings (trigger, replacement_data, created_at, updated_at) "
                    "VALUES ('replaced', CAST('newer cloud copy' AS BLOB), 5000, 5000)"));
    ASSERT_TRUE(
        db->execute("INSERT OR REPLACE INTO mappings (trigger, replacement_data, created_at, updated_at) "
                    "VALUES ('refreshed', CAST('newer cloud copy' AS BLOB), 5000, 5000)"));
    ASSERT_TRUE(db->execute("DELETE FROM mappings WHERE trigger = 'reused'"));
    // Setting the id by hand makes the reuse certain. A delete that went by id alone would now
    // remove "newcomer" in place of "reused".
    auto stmt = db->prepare(
        "INSERT INTO mappings (id, trigger, replacement_data, created_at, updated_at) "
        "VALUES (?, 'newcomer', CAST('took a freed id' AS BLOB), 5000, 5000)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_int64(1, reused_id));
    ASSERT_TRUE(stmt->run());
  }

  TableRequests requests;
  app.table.click_edit(find_row(app, "edit").key);
  app.table.edit_replacement = "after";
  app.table.submit_edit_form(requests);
  app.table.click_delete(find_row(app, "gone").key, requests);
  app.table.click_delete(find_row(app, "replaced").key, requests);
  app.table.click_delete(find_row(app, "reused").key, requests);
  carry_out_requests(app, requests);
  TableRequests edit_refreshed;
  app.table.click_edit(find_row(app, "refreshed").key);
  app.table.edit_replacement = "edited here";
  app.table.submit_edit_form(edit_refreshed);
  carry_out_requests(app, edit_refreshed);

  const int64_t before_save = unix_now();
  click_save(app);
  ASSERT_FALSE(app.notice) << *app.notice;
  auto rows = stored();
  std::vector<std::string> triggers;
  for (const auto& [trigger, row] : rows) triggers.push_back(trigger);
  // Five planted rows plus "pulled" and "newcomer" make seven. The sync removed "reused" and the
  // user removed "gone", which leaves these five.
  EXPECT_EQ(triggers, (std::vector<std::string>{"edit", "newcomer", "pulled", "refreshed", "replaced"}));
  EXPECT_EQ(rows["pulled"].data, bytes_of("from the cloud"));
  EXPECT_EQ(rows["pulled"].updated_at, 5000);
  // The user deleted the copy shown, not the newer one that replaced it.
  EXPECT_EQ(rows["replaced"].data, bytes_of("newer cloud copy"));
  EXPECT_EQ(rows["newcomer"].data, bytes_of("took a freed id"));
  // An edit is the newest change of its trigger.
  EXPECT_EQ(rows["refreshed"].data, bytes_of("edited here"));
  EXPECT_GE(rows["refreshed"].updated_at, before_save);
  EXPECT_EQ(rows["edit"].data, bytes_of("after"));
  // The id staying the same shows that the edit updated the row in place and did not delete and
  // insert it.
  EXPECT_EQ(rows["edit"].id, *find_row(app, "edit").id) << "an edited row keeps its id";
}

// Each new name is still held by the other row at the start of the save. Writing the edits one by
// one would collide on the first, so this checks that the final state is what counts.
TEST_F(EditorTest, EditsThatSwapTwoTriggersSave) {
  plant_plain("first", "1");
  plant_plain("second", "2");
  TriggersEditorApp app = load();
  TableRequests one;
  app.table.click_edit(find_row(app, "first").key);
  app.table.edit_trigger = "second";
  app.table.submit_edit_form(one);
  carry_out_requests(app, one);
  TableRequests two;
  app.table.click_edit(app.table.rows[1].key);  // the row that was "second"
  // Both rows are called "second" at this point, so the name cannot tell them apart; the
  // replacement text confirms that the right one is open.
  ASSERT_EQ(app.table.edit_replacement, "2");
  app.table.edit_trigger = "first";
  app.table.submit_edit_form(two);
  carry_out_requests(app, two);
  click_save(app);
  ASSERT_FALSE(app.notice) << *app.notice;
  auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows["first"].data, bytes_of("2"));
  EXPECT_EQ(rows["second"].data, bytes_of("1"));
}

// Unlike the swap, the row that already holds the name "one" keeps it, so the rename has no valid
// outcome and the whole save must be undone.
TEST_F(EditorTest, AFailedSaveChangesNothingAndIsShown) {
  plant_plain("one", "1");
  plant_plain("two", "2");
  TriggersEditorApp app = load();
  TableRequests requests;
  app.table.click_edit(find_row(app, "two").key);
  app.table.edit_trigger = "one";
  app.table.submit_edit_form(requests);
  carry_out_requests(app, requests);

  CaptureStderr err;
  click_save(app);
  ASSERT_TRUE(app.notice);
  EXPECT_EQ(app.notice->rfind("Failed to save to database: ", 0), 0u);
  EXPECT_NE(err.text().find("Failed to save to database: "), std::string::npos);
  // The window stays open so that the notice can be seen and the edits are not lost.
  EXPECT_FALSE(app.close_requested);
  EXPECT_EQ(sync_requests_, 0);
  EXPECT_EQ(stored().size(), 2u);
  EXPECT_EQ(stored().at("two").data, (std::vector<uint8_t>{'2'}));

  // A sensitive row cannot be sealed without a sign-in.
  TriggersEditorApp signed_out = load();
  // Set directly on the row, past the form, so that the refusal comes from Save itself. Index 0 is
  // "one", which sorts before "two".
  signed_out.table.rows[0].is_sensitive = true;
  signed_out.table.rows[0].changed = true;
  click_save(signed_out);
  EXPECT_EQ(signed_out.notice,
            "Failed to save to database: Cannot encrypt sensitive trigger 'one': User not authenticated");
  EXPECT_EQ(stored().at("one").flag, 0);
}

TEST_F(EditorTest, SavingAnEmptyListForgetsTheSampleTriggers) {
  plant_plain("only", "row");
  {
    auto db = db_.lock();
    ASSERT_TRUE(set_setting(*db, "sample_triggers_initialized", "true"));
  }
  TriggersEditorApp app = load();
  TableRequests requests;
  app.table.click_delete(app.table.rows[0].key, requests);
  carry_out_requests(app, requests);
  click_save(app);
  EXPECT_TRUE(app.close_requested);
  EXPECT_TRUE(stored().empty());
  auto db = db_.lock();
  // The lookup itself has to succeed and find no value: the star opens the result, and the check
  // is on the optional inside it.
  EXPECT_FALSE(*get_setting(*db, "sample_triggers_initialized"));
}

TEST_F(EditorTest, SavingSensitiveRowsShowsTheReminderOnceThenCloses) {
  sign_in();
  plant("secret", sealed("x"), 1);
  TriggersEditorApp app = load();
  // No PIN exists, so the setup gate would cover the view; clearing it lets the reminder show.
  app.pin_setup_required = false;
  click_save(app);
  EXPECT_FALSE(app.close_requested);
  EXPECT_EQ(choose_view(app), EditorView::ExportReminder);
  dismiss_export_reminder(app);
  // Dismissing records the flag in the database, which is why the second app below closes without
  // a reminder.
  EXPECT_TRUE(is_export_reminder_shown(db_));
  EXPECT_EQ(choose_view(app), EditorView::Close);

  // Later in the same run the reminder is not shown again.
  TriggersEditorApp again = load();
  again.pin_setup_required = false;
  click_save(again);
  EXPECT_TRUE(again.close_requested);
  EXPECT_FALSE(again.show_export_reminder);
}

// ---- More rows than the first screen's: the rest come in while the window is open ----

class LargeEditorTest : public EditorTest {
 protected:
  // Triggers r0000 .. r(count-1), in one transaction.
  void plant_many(int count) {
    {
      // The lock is dropped after BEGIN because plant_plain takes it for each row. The transaction
      // stays open on the connection in between and saves a commit for every insert.
      auto db = db_.lock();
      ASSERT_TRUE(db->execute("BEGIN"));
    }
    for (int i = 0; i < count; ++i) plant_plain(name(i), "text " + std::to_string(i));
    auto db = db_.lock();
    ASSERT_TRUE(db->execute("COMMIT"));
  }
  // Pads to four digits so that byte order equals number order: 7 gives "r0007" and 10 gives
  // "r0010", while unpadded "r10" would sort before "r7". The number must lie between 0 and 9999.
  static std::string name(int i) {
    std::string digits = std::to_string(i);
    return "r" + std::string(4 - digits.size(), '0') + digits;
  }
  // Has to be larger than kFirstPageRows, or there would be no loader to test.
  static constexpr int kMany = 700;
};

TEST_F(LargeEditorTest, TheFirstScreenComesAtOnceAndTheRestInOrderEachRowOnce) {
  plant_many(kMany);
  TriggersEditorApp app = load();
  ASSERT_TRUE(app.loader);
  EXPECT_EQ(app.table.rows.size(), kFirstPageRows);
  EXPECT_FALSE(app.all_rows_read);
  EXPECT_EQ(rows_still_loading(app), kMany - kFirstPageRows);
  EXPECT_EQ(choose_view(app), EditorView::Editor);

  finish_loading(app);
  EXPECT_FALSE(app.loader);
  EXPECT_TRUE(app.all_rows_read);
  EXPECT_EQ(rows_still_loading(app), 0u);
  ASSERT_EQ(app.table.rows.size(), static_cast<size_t>(kMany));
  for (int i = 0; i < kMany; ++i) {
    ASSERT_EQ(app.table.rows[i].trigger, name(i));
    EXPECT_EQ(app.table.rows[i].replacement, "text " + std::to_string(i));
    EXPECT_EQ(app.table.rows[i].updated_at, kOld + 1);
  }
  std::vector<uint64_t> keys;
  for (const TriggerRow& row : app.table.rows) keys.push_back(row.key);
  // Sorting brings equal keys together, so adjacent_find reaching the end proves them unique.
  // Edits and deletes pick their row by key, so a key repeated across pages could hit the wrong
  // one.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
}

// Save writes only what the user did: rows not read yet are never dropped,
// not even when every row read so far was deleted.
TEST_F(LargeEditorTest, SaveBeforeTheRestIsReadKeepsEveryRowItDidNotTouch) {
  plant_many(kMany);
  {
    auto db = db_.lock();
    ASSERT_TRUE(set_setting(*db, "sample_triggers_initialized", "true"));
  }
  TriggersEditorApp app = load();
  ASSERT_EQ(app.table.rows.size(), kFirstPageRows);
  TableRequests requests;
  // click_delete only adds to the requests, so the list can be walked safely; the rows go when the
  // requests are applied.
  for (const TriggerRow& row : app.table.rows) app.table.click_delete(row.key, requests);
  app.table.apply(requests);  // the rows alone, as if the rest were still on the way
  ASSERT_TRUE(app.table.rows.empty());
  // Called directly because click_save would read the remaining rows first and hide the case under
  // test.
  ASSERT_TRUE(save_all_mappings(app));
  auto rows = stored();
  EXPECT_EQ(rows.size(), kMany - kFirstPageRows);
  // The first page holds numbers 0 to kFirstPageRows - 1, so this is the last of the deleted rows.
  EXPECT_EQ(rows.count(name(kFirstPageRows - 1)), 0u);
  EXPECT_EQ(rows.at(name(kMany - 1)).data, bytes_of("text " + std::to_string(kMany - 1)));
  EXPECT_EQ(rows.at(name(kMany - 1)).updated_at, kOld + 1);
  auto db = db_.lock();
  EXPECT_EQ(get_setting(*db, "sample_triggers_initialized")->value(), "true") << "the table is not empty";
}

TEST_F(LargeEditorTest, EditsAndSaveWaitForEveryRow) {
  plant_many(kMany);
  TriggersEditorApp app = load();
  ASSERT_TRUE(app.loader);
  // A rename that sorts the row past every row read so far.
  TableRequests rename;
  app.table.click_edit(find_row(app, name(0)).key);
  app.table.edit_trigger = "zzz";
  app.table.submit_edit_form(rename);
  // Carrying out the rename reads all the remaining rows first. Otherwise "zzz" would be placed at
  // the end of the first page, with the later rows still to follow it.
  carry_out_requests(app, rename);
  EXPECT_FALSE(app.loader);
  ASSERT_EQ(app.table.rows.size(), static_cast<size_t>(kMany));
  EXPECT_EQ(app.table.rows.back().trigger, "zzz");
  EXPECT_EQ(app.table.rows.front().trigger, name(1));

  TriggersEditorApp other = load();
  ASSERT_TRUE(other.loader);
  TableRequests remove;
  other.table.click_delete(find_row(other, name(5)).key, remove);
  // Applied to the table alone, which leaves the loader pending so that click_save has to finish
  // it.
  other.table.apply(remove);
  click_save(other);
  ASSERT_FALSE(other.notice) << *other.notice;
  EXPECT_TRUE(other.close_requested);
  EXPECT_EQ(other.table.rows.size(), static_cast<size_t>(kMany - 1)) << "Save read every row first";
  auto rows = stored();
  EXPECT_EQ(rows.size(), static_cast<size_t>(kMany - 1));
  EXPECT_EQ(rows.count(name(5)), 0u);
  EXPECT_EQ(rows.count(name(0)), 1u) << "the other window's rename was never saved";
}

// An added trigger is stored at once; the rows still to come must not bring
// it a second time.
TEST_F(LargeEditorTest, ATriggerAddedBeforeTheRestIsReadShowsOnce) {
  plant_many(kMany);
  TriggersEditorApp app = load();
  ASSERT_TRUE(app.loader);
  // "zzz" sorts after all the planted names, so a loader still reading in trigger order could come
  // across it in the table.
  add(app, "zzz", "added last");
  ASSERT_FALSE(app.notice) << *app.notice;
  EXPECT_FALSE(app.loader);
  ASSERT_EQ(app.table.rows.size(), static_cast<size_t>(kMany + 1));
  EXPECT_EQ(std::count_if(app.table.rows.begin(), app.table.rows.end(),
                          [](const TriggerRow& row) { return row.trigger == "zzz"; }),
            1);
  EXPECT_EQ(app.table.rows.back().trigger, "zzz");
  click_save(app);
  ASSERT_FALSE(app.notice) << *app.notice;
  EXPECT_EQ(stored().size(), static_cast<size_t>(kMany + 1));
}

// The loader lays its rows out in the window's font before it hands them
// over, so the window's thread measures none of them; without that font
// they come with no height (and the window measures them).
TEST_F(LargeEditorTest, TheLoaderLaysItsRowsOutBeforeHandingThemOver) {
  plant_many(kMany);
  TriggersEditorApp app = load();
  ASSERT_TRUE(app.loader);
  EXPECT_TRUE(app.loader->take().empty()) << "no rows before the font is known";
  // Atomic because the loader calls the measuring function from its own thread while the test runs
  // on another.
  std::atomic<int> measured{0};
  app.loader->measure_with([&measured](std::string_view, float) {
    ++measured;
    return 50.0f;
  });
  std::vector<TriggerRow> rest = app.loader->finish();
  ASSERT_EQ(rest.size(), kMany - kFirstPageRows);
  for (const TriggerRow& row : rest) ASSERT_EQ(row.height, 60) << row.trigger;
  // Each row takes two measurements, so a row laid out twice, or skipped, would change the total.
  EXPECT_EQ(measured.load(), 2 * static_cast<int>(rest.size()));
  EXPECT_TRUE(app.loader->finished());
  EXPECT_EQ(app.loader->rows_left(), 0u);

  TriggersEditorApp unmeasured = load();
  // finish() must return the rows even though no measuring function was ever given, or a caller
  // without a font would wait forever.
  rest = unmeasured.loader->finish();
  ASSERT_EQ(rest.size(), kMany - kFirstPageRows);
  EXPECT_EQ(rest.front().height, 0);
}

// Sensitive rows are never shown before the PIN: one that a sync stores
// while the window reads its rows raises the gate when it comes in.
TEST_F(LargeEditorTest, ASensitiveRowThatComesInLaterRaisesThePinGate) {
  plant_many(kFirstPageRows + 10);
  TriggersEditorApp app = load();
  ASSERT_TRUE(app.loader);
  EXPECT_EQ(choose_view(app), EditorView::Editor);
  // The loader as it stood after the first page, and then the sync.
  MappingPages pages;
  {
    auto db = db_.lock();
    // Steps past the first page and throws its rows away. The result must be true, meaning that
    // more rows remain; a failure counts as false.
    ASSERT_TRUE(pages.next(*db, kFirstPageRows, [](ListedMapping&) {}).value_or(false));
  }
  sign_in();
  plant("zzz", sealed("secret"), 1);
  // The app's own loader may have read past the end before the row was planted. A new one that
  // starts after the first page is certain to meet "zzz".
  app.loader = std::make_unique<TriggerRowLoader>(db_, std::move(pages), kFirstPageRows);
  finish_loading(app);
  EXPECT_EQ(find_row(app, "zzz").replacement, "secret");
  // No PIN is stored, so the gate raised is setup and not verification.
  EXPECT_TRUE(app.pin_setup_required);
  EXPECT_EQ(choose_view(app), EditorView::PinSetup);
}

TEST_F(EditorTest, TheReminderFlagIsTrueOnlyForTheExactText) {
  EXPECT_FALSE(is_export_reminder_shown(db_));
  for (const char* value : {"false", "TRUE", "true ", ""}) {
    {
      // The inner block releases the lock before is_export_reminder_shown is given the same
      // handle.
      auto db = db_.lock();
      ASSERT_TRUE(set_setting(*db, kExportReminderSetting, value));
    }
    EXPECT_FALSE(is_export_reminder_shown(db_)) << value;
  }
  mark_export_reminder_shown(db_);
  EXPECT_TRUE(is_export_reminder_shown(db_));
}

}  // namespace
}  // namespace brevora
