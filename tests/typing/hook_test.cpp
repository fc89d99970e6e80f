/*
 * Checks the hook's shared state against a real database, and that the hook procedure lets events
 * through. The fixture opens a database in a fresh directory; a test loads its state with
 * init_hook_state, hands it to SharedHookState and compares what a call left in memory, read
 * through lock(), with what it stored, read through setting(). Where a test looks inside the state
 * and then calls on, the lock sits in a block of its own so that it is free again. Saves are made
 * to fail by dropping the settings table.
 */
#include "hook.h"
#include "toast.h"
#include "typing_services.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include "capture_stderr.h"
#include "settings.h"
#include "temp_dir.h"

namespace brevora {
namespace {

// A sync request that records where it ran and stays busy until released,
// as a session check waiting on the network would. Its state is shared with
// the detached threads, which may outlive the test.
class BlockingSyncRequest {
 public:
  SharedHookState::SyncRequest function() {
    // Captures a copy of the shared pointer and not `this`, so a thread still waiting here keeps
    // the mutex and condition alive after the object is gone.
    return [state = state_] {
      std::unique_lock lock(state->mutex);
      state->threads.push_back(std::this_thread::get_id());
      state->changed.notify_all();
      // Waiting gives up the mutex, so a second request can record itself while the first is still
      // blocked. After release() the predicate already holds and a call returns at once.
      state->changed.wait(lock, [&] { return state->released; });
    };
  }
  // Counts requests that have begun, not finished. Gives false if fewer than `count` have begun
  // after 30 seconds.
  bool wait_for_calls(size_t count) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state_->threads.size() >= count; });
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }
  // Lets blocked threads end even when a failed assertion leaves the test early.
  ~BlockingSyncRequest() { release(); }

 private:
  // The mutex guards both `threads` and `released`, and one condition announces changes of either,
  // which is why each waiter tests its own predicate.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread::id> threads;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class HookStateTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_.path() / L"config.db", {});
    ASSERT_TRUE(opened) << opened.error().full_message();
    database_ = *opened;
    auto lock = database_.lock();
    // Lookups then find only what the test itself inserts.
    ASSERT_TRUE(lock->execute("DELETE FROM mappings"));
  }

  void insert(const std::string& trigger, const std::string& replacement) {
    auto lock = database_.lock();
    auto stmt = lock->prepare(
        "INSERT INTO mappings (trigger, replacement_type, replacement_data, is_sensitive, created_at, updated_at) "
        "VALUES (?, 0, ?, 0, 1, 1)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, trigger));
    ASSERT_TRUE(
        stmt->bind_blob(2, std::span(reinterpret_cast<const uint8_t*>(replacement.data()), replacement.size())));
    ASSERT_TRUE(stmt->run());
  }

  // A failed read and a key that is not stored both come back as nullopt.
  std::optional<std::string> setting(const char* key) {
    auto lock = database_.lock();
    auto value = get_setting(*lock, key);
    return value ? *value : std::nullopt;
  }

  // Declared before the database handle: members are destroyed in reverse order, so the fixture
  // lets go of the database before its directory is removed.
  TempDir dir_;
  DatabaseHandle database_;
};

TEST_F(HookStateTest, StartsEnabledWithDefaultsAndTheStoredTriggers) {
  insert("omw", "On my way!");
  HookState state = init_hook_state(database_);
  EXPECT_TRUE(state.enabled);
  EXPECT_EQ(state.config, default_config());
  EXPECT_TRUE(state.typed_buffer.empty());
  EXPECT_GE(state.typed_buffer.capacity(), kTypedBufferCapacity);
  EXPECT_FALSE(state.hook);
  EXPECT_FALSE(state.pending_match);
  ASSERT_NE(state.lookup.find("omw"), nullptr);
  EXPECT_EQ(state.lookup.find("omw")->plaintext, "On my way!");
}

TEST_F(HookStateTest, ToggleSavesEachStateAndRequestsSyncOffTheCallingThread) {
  BlockingSyncRequest sync;
  SharedHookState shared(init_hook_state(database_), sync.function());

  // Returns although the first sync request is still busy.
  EXPECT_FALSE(shared.toggle_enabled());
  EXPECT_EQ(setting("enabled"), "false");
  {
    auto state = shared.lock();
    EXPECT_FALSE(state->enabled);
    EXPECT_FALSE(state->config.enabled);
  }
  EXPECT_TRUE(shared.toggle_enabled());
  EXPECT_EQ(setting("enabled"), "true");
  {
    auto state = shared.lock();
    EXPECT_TRUE(state->enabled && state->config.enabled);
  }

  // Both requests must have started before their thread ids are compared. Neither has been
  // released, so both are still blocked at this point.
  ASSERT_TRUE(sync.wait_for_calls(2));
  for (std::thread::id id : sync.threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(HookStateTest, FailedSaveKeepsTheStoredStateAndSaysItWasNotSaved) {
  BlockingSyncRequest sync;
  // Released in advance, so a request made by mistake would record itself and end rather than
  // block.
  sync.release();
  SharedHookState shared(init_hook_state(database_), sync.function());
  {
    auto lock = database_.lock();
    // Dropped only after init_hook_state has read the settings, so loading works and just the save
    // fails.
    ASSERT_TRUE(lock->execute("DROP TABLE settings"));
  }
  // Set up before the toggle, whose toast is taken from the queue below.
  init_toast_channel();
  CaptureStderr err;
  EXPECT_TRUE(shared.toggle_enabled()) << "the switch stays as stored";
  EXPECT_TRUE(err.text().starts_with("Warning: Failed to save config after toggling enabled state: ")) << err.text();
  {
    auto state = shared.lock();
    EXPECT_TRUE(state->enabled);
    EXPECT_TRUE(state->config.enabled);
  }
  auto toast = take_queued_toast();
  ASSERT_TRUE(toast);
  EXPECT_TRUE(toast->is_error);
  EXPECT_TRUE(toast->message.starts_with("Enabled was not saved (Failed to set setting: ")) << toast->message;
  EXPECT_TRUE(toast->message.ends_with("); it stays on.")) << toast->message;
  EXPECT_TRUE(sync.threads().empty()) << "nothing changed, so nothing to sync";
}

TEST_F(HookStateTest, TheSwitchAndItsCopyInTheConfigurationChangeTogether) {
  SharedHookState shared(init_hook_state(database_), nullptr);
  using Save = SharedHookState::SwitchSave;
  // Reads the flag and its copy under one lock, so they belong to the same moment, and returns the
  // flag.
  auto both = [&] {
    auto state = shared.lock();
    EXPECT_EQ(state->enabled, state->config.enabled);
    return state->enabled;
  };

  // Read before the change, so the comparison holds whether or not the key has been stored yet.
  const auto stored = setting("enabled");
  auto change = shared.set_enabled(false);
  EXPECT_TRUE(change.was && !change.now && change.changed() && change.saved);
  EXPECT_FALSE(both());
  EXPECT_EQ(setting("enabled"), stored) << "memory only";
  EXPECT_FALSE(shared.set_enabled(false).changed());

  EXPECT_TRUE(shared.set_enabled(true, Save::Required).changed());
  EXPECT_TRUE(both());
  EXPECT_EQ(setting("enabled"), "true");

  // A loaded configuration replaces the whole copy; the flag follows it.
  Config loaded = default_config();
  loaded.show_popup = false;
  // Contradicts the `false` passed below on purpose: the argument wins over the loaded switch,
  // while show_popup is taken from the loaded configuration.
  loaded.enabled = true;
  change = shared.set_enabled(false, Save::No, loaded);
  EXPECT_TRUE(change.changed());
  EXPECT_FALSE(both());
  EXPECT_FALSE(shared.lock()->config.show_popup);
}

TEST_F(HookStateTest, ASwitchThatCannotBeStoredChangesOnlyWhenAskedTo) {
  SharedHookState shared(init_hook_state(database_), nullptr);
  {
    auto lock = database_.lock();
    ASSERT_TRUE(lock->execute("DROP TABLE settings"));
  }
  using Save = SharedHookState::SwitchSave;
  // Required leaves the switch on when the save fails, so the BestEffort call below starts from on
  // too and shows the difference: it turns the switch off in memory although nothing was stored.
  auto required = shared.set_enabled(false, Save::Required);
  EXPECT_FALSE(required.saved);
  EXPECT_TRUE(required.now) << "left as stored";
  EXPECT_TRUE(shared.lock()->enabled);

  auto best_effort = shared.set_enabled(false, Save::BestEffort);
  EXPECT_FALSE(best_effort.saved);
  EXPECT_FALSE(best_effort.now);
  {
    auto state = shared.lock();
    EXPECT_FALSE(state->enabled || state->config.enabled);
  }

  // The pop-up switch has no mode to choose and acts like Required: a failed save leaves it on.
  auto popup = shared.toggle_show_popup();
  EXPECT_FALSE(popup.saved);
  EXPECT_TRUE(popup.now && !popup.changed());
  EXPECT_TRUE(shared.lock()->config.show_popup);
}

TEST_F(HookStateTest, ShowPopUpIsStoredThenFlipped) {
  SharedHookState shared(init_hook_state(database_), nullptr);
  auto change = shared.toggle_show_popup();
  EXPECT_TRUE(change.saved && change.was && !change.now);
  EXPECT_EQ(setting("show_popup"), "false");
  EXPECT_FALSE(shared.lock()->config.show_popup);
  EXPECT_TRUE(shared.toggle_show_popup().now);
  EXPECT_EQ(setting("show_popup"), "true");
}

TEST_F(HookStateTest, ClearTypedBufferWipesItsWholeStorage) {
  SharedHookState shared(init_hook_state(database_), nullptr);
  const char* storage;
  size_t capacity;
  {
    auto state = shared.lock();
    state->typed_buffer = "my secret words";
    // Taken after the assignment, which may itself have moved the text to new storage.
    storage = state->typed_buffer.data();
    capacity = state->typed_buffer.capacity();
  }
  shared.clear_typed_buffer();
  auto state = shared.lock();
  EXPECT_TRUE(state->typed_buffer.empty());
  // Must stop the test on failure: the loop reads through the old pointer, which would dangle if
  // the buffer had moved.
  ASSERT_EQ(state->typed_buffer.data(), storage);
  EXPECT_EQ(state->typed_buffer.capacity(), capacity);
  // Goes through the whole capacity, because the size is now 0 and the 15 old characters would lie
  // beyond it.
  for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(storage[i], '\0') << "byte " << i;
}

TEST_F(HookStateTest, ClearingAnEmptyBufferKeepsItsCapacity) {
  SharedHookState shared(init_hook_state(database_), nullptr);
  shared.clear_typed_buffer();
  auto state = shared.lock();
  EXPECT_TRUE(state->typed_buffer.empty());
  EXPECT_GE(state->typed_buffer.capacity(), kTypedBufferCapacity);
}

TEST_F(HookStateTest, ReloadSeesNewTriggersAndKeepsThePendingMatch) {
  SharedHookState shared(init_hook_state(database_), nullptr);
  // No row for "omw" is inserted, so the match can survive the reload only by being left alone,
  // not by being looked up again.
  shared.lock()->pending_match = PendingMatch{SecretString("omw"), SecretString("On my way!")};
  insert("addr", "123 Main Street");
  // The insert reached the database only; the index in memory learns of it at the reload.
  EXPECT_EQ(shared.lock()->lookup.find("addr"), nullptr);

  shared.reload_triggers();
  {
    auto state = shared.lock();
    EXPECT_NE(state->lookup.find("addr"), nullptr);
    ASSERT_TRUE(state->pending_match);
    EXPECT_EQ(state->pending_match->replacement.str(), "On my way!");
  }
  shared.clear_pending_match();
  EXPECT_FALSE(shared.lock()->pending_match);
}

TEST_F(HookStateTest, TryLockGivesWayWhileAnotherThreadHoldsTheState) {
  SharedHookState shared(init_hook_state(database_), nullptr);
  auto held = shared.lock();
  // The launch policy forces a second thread, since trying a lock that one's own thread holds
  // would prove nothing. Only has_value() leaves the lambda, so a lock it did get would be dropped
  // at once.
  auto attempt = std::async(std::launch::async, [&] { return shared.try_lock().has_value(); });
  EXPECT_FALSE(attempt.get());
}

// A negative code must be handed on without being handled, while HC_ACTION carries a real key
// event. A nonzero answer to the latter would swallow the key.
TEST(KeyboardHookProc, PassesEveryEventOn) {
  install_typing_services();
  KBDLLHOOKSTRUCT key{};
  key.vkCode = 'A';
  // Without an installed hook the next hook's answer is 0.
  EXPECT_EQ(keyboard_hook_proc(-1, WM_KEYDOWN, reinterpret_cast<LPARAM>(&key)), 0);
  EXPECT_EQ(keyboard_hook_proc(HC_ACTION, WM_KEYUP, reinterpret_cast<LPARAM>(&key)), 0);
}

}  // namespace
}  // namespace brevora
