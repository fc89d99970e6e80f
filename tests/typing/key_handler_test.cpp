// The typing engine in-process, through a stand-in for the system: keys go
// to the engine as the hook hands them over, its input is recorded and its
// injected events come back to it as the system delivers them (later, from
// the system's own thread, or at once inside the send), or never. What the
// engine passes on is what the application receives; the test reads the
// application's text from it.
//
// The key table, word boundaries, accept keys, Escape, Backspace, modifiers,
// the buffer cut and the disabled engine; then, as one table, the order of
// keys around a send: keys typed during a send, an accept key among them,
// two accepts in quick succession, injected events that never come back, a
// sensitive match, and the wiping of the typed buffer; then a send that the
// focus moves away from or that Escape stops, and the keys that go on while
// a switch of the engine waits for the database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth_token.h"
#include "key_handler.h"
#include "mappings.h"
#include "rtf_parser.h"
#include "settings.h"
#include "temp_dir.h"
#include "toast_queue.h"
#include "typeable_trigger.h"

namespace brevora {
namespace {

using namespace std::chrono_literals;

StoredMapping plain_row(std::string trigger, std::string replacement) {
  StoredMapping row;
  row.trigger = std::move(trigger);
  row.plaintext = std::move(replacement);
  return row;
}

// How the stand-in delivers injected events back to the hook procedure.
enum class Delivery {
  Later,   // queued behind what is already on its way, delivered by the system's thread
  AtOnce,  // inside the send call, before it returns (as Wine does on the hook's thread)
};

// The system as the engine sees it: one thread that hands every keyboard
// event, typed or injected, to the hook procedure in order, and an
// application that receives what the hook passes on.
class StandInSystem : public TypingInput {
 public:
  explicit StandInSystem(Delivery delivery) : delivery_(delivery) {
    system_thread_ = std::thread([this] { deliver_events(); });
  }
  ~StandInSystem() override {
    for (std::thread& late : late_senders_) late.join();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    system_thread_.join();
  }

  void attach(TypingEngine& engine) { engine_ = &engine; }

  // ---- The user ---------------------------------------------------------------------

  void key(uint16_t vk, bool up) {
    KBDLLHOOKSTRUCT event{};
    event.vkCode = vk;
    event.scanCode = vk;
    event.flags = up ? LLKHF_UP : 0;
    push(up ? WM_KEYUP : WM_KEYDOWN, event);
  }
  void type(std::string_view text) {
    for (char c : text) {
      const uint16_t vk = vk_for(c);
      ASSERT_NE(vk, 0) << c;
      key(vk, false);
      key(vk, true);
    }
  }
  void set_modifiers(KeyboardModifiers modifiers) {
    std::lock_guard lock(mutex_);
    modifiers_ = modifiers;
  }
  void set_password_field(bool password) {
    std::lock_guard lock(mutex_);
    facts_.control_is_password = password;
  }

  // ---- The sender's pause before the Backspaces, as a gate ---------------------------

  void close_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = false;
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = true;
    changed_.notify_all();
  }
  // A send is waiting at the closed gate.
  bool wait_for_sender_at_gate() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return senders_at_gate_ > 0; });
  }
  // The next time the sender asks, the program is slow to take its input.
  void stall_next_input_taken() {
    std::lock_guard lock(mutex_);
    stall_next_ = true;
  }
  bool wait_for_stalled_sender() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return stalled_; });
  }
  // The next `count` injected records never come back through the hook.
  void lose_injected(size_t count) {
    std::lock_guard lock(mutex_);
    to_lose_ = count;
  }
  // Runs `action` on the system's thread right after the hook has passed on
  // the `count`-th injected record from now, before any other event.
  void after_injected(size_t count, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    injected_countdown_ = count;
    after_injected_ = std::move(action);
  }
  // The `nth` send call from now hands its first `at_once` records to the
  // hook before it returns, as the system may, and the rest only `pause`
  // after it has returned: the sender goes on meanwhile.
  void split_send(size_t nth, size_t at_once, std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex_);
    split_ = Split{nth, at_once, pause};
  }
  // The keyboard focus goes to another control: what the application
  // receives from now on lands elsewhere.
  void move_focus(HWND foreground, HWND focus, bool password) {
    std::lock_guard lock(mutex_);
    facts_.foreground = foreground;
    facts_.focus = facts_.caret = focus;
    facts_.control_is_password = password;
    focus_moved_ = true;
  }
  // A key typed at once, ahead of everything queued.
  void key_now(uint16_t vk, bool up) {
    KBDLLHOOKSTRUCT event{};
    event.vkCode = vk;
    event.scanCode = vk;
    event.flags = up ? LLKHF_UP : 0;
    deliver(up ? WM_KEYUP : WM_KEYDOWN, event);
  }

  // ---- What happened ----------------------------------------------------------------

  // Everything delivered and the engine has nothing left to do.
  bool settle(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (events_.empty() && !delivering_ && engine_->idle()) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Every event queued so far has been handed to the hook.
  bool drain(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (events_.empty() && !delivering_) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::string app_text() {
    std::lock_guard lock(mutex_);
    return app_text_;
  }
  // What reached the control the focus moved to.
  std::string elsewhere_text() {
    std::lock_guard lock(mutex_);
    return elsewhere_text_;
  }
  size_t escapes_received() {
    std::lock_guard lock(mutex_);
    return escapes_;
  }
  std::vector<std::string> previews() {
    std::lock_guard lock(mutex_);
    return previews_;
  }
  size_t focus_questions() { return focus_questions_.load(); }
  size_t send_calls() {
    std::lock_guard lock(mutex_);
    return send_calls_;
  }

  // ---- TypingInput ------------------------------------------------------------------

  UINT send_input(std::span<INPUT> inputs) override {
    std::vector<std::pair<WPARAM, KBDLLHOOKSTRUCT>> injected;
    std::optional<Split> split;
    {
      std::lock_guard lock(mutex_);
      ++send_calls_;
      if (split_ && --split_->nth == 0) split = std::exchange(split_, std::nullopt);
      for (const INPUT& input : inputs) {
        if (to_lose_ > 0) {
          --to_lose_;
          continue;
        }
        KBDLLHOOKSTRUCT event{};
        event.vkCode = input.ki.wVk;
        event.scanCode = input.ki.wScan;
        const bool up = input.ki.dwFlags & KEYEVENTF_KEYUP;
        event.flags = LLKHF_INJECTED | (up ? LLKHF_UP : 0);
        event.dwExtraInfo = input.ki.dwFlags & KEYEVENTF_UNICODE;  // the stand-in's own note
        injected.emplace_back(up ? WM_KEYUP : WM_KEYDOWN, event);
      }
    }
    if (split) {
      const size_t at_once = std::min(split->at_once, injected.size());
      for (size_t i = 0; i < at_once; ++i) deliver(injected[i].first, injected[i].second);
      std::vector<std::pair<WPARAM, KBDLLHOOKSTRUCT>> rest(injected.begin() + at_once, injected.end());
      std::lock_guard lock(mutex_);
      late_senders_.emplace_back([this, rest = std::move(rest), pause = split->pause] {
        std::this_thread::sleep_for(pause);
        for (auto& [message, event] : rest) push(message, event);
      });
    } else if (delivery_ == Delivery::AtOnce) {
      for (auto& [message, event] : injected) deliver(message, event);
    } else {
      for (auto& [message, event] : injected) push(message, event);
    }
    return static_cast<UINT>(inputs.size());
  }
  KeyboardModifiers modifiers(const KeyboardModifiers& seen_down) override {
    std::lock_guard lock(mutex_);
    return modifiers_.value_or(seen_down);
  }
  FocusFacts focus_facts() override {
    ++focus_questions_;
    std::lock_guard lock(mutex_);
    return facts_;
  }
  std::optional<POINT> caret_on_screen(const FocusFacts&) override { return POINT{300, 300}; }
  std::optional<POINT> cursor_position() override { return POINT{10, 10}; }
  bool caret_at_client_origin(size_t, HWND, POINT) override { return false; }
  void show_preview(std::string_view, std::string_view preview, std::string_view, POINT) override {
    std::lock_guard lock(mutex_);
    previews_.emplace_back(preview);
  }
  void hide_preview() override {}
  // Its application takes every event as the hook passes it on, but when
  // it is stalled: then it shows nothing until the sender abandons the wait.
  bool wait_until_input_taken(HWND, std::chrono::milliseconds, const std::function<bool()>& abandon) override {
    {
      std::lock_guard lock(mutex_);
      if (!std::exchange(stall_next_, false)) return true;
      stalled_ = true;
      changed_.notify_all();
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!abandon() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mutex_);
    stalled_ = false;
    return false;
  }
  void wait(std::chrono::milliseconds duration) override {
    std::unique_lock lock(mutex_);
    if (duration != 50ms) return;  // the pause before the Backspaces is the gate
    ++senders_at_gate_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return gate_open_; });
    --senders_at_gate_;
  }

 private:
  static uint16_t vk_for(char c) {
    if (c >= 'a' && c <= 'z') return static_cast<uint16_t>(c - 32);
    if (c >= '0' && c <= '9') return static_cast<uint16_t>(c);
    if (c == '.') return VK_OEM_PERIOD;
    if (c == ',') return VK_OEM_COMMA;
    if (c == ' ') return VK_SPACE;
    if (c == '\t') return VK_TAB;
    if (c == '\n') return VK_RETURN;
    return 0;
  }

  void push(WPARAM message, const KBDLLHOOKSTRUCT& event) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(message, event);
    changed_.notify_all();
  }

  void deliver_events() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !events_.empty(); });
      if (events_.empty()) return;
      auto [message, event] = events_.front();
      events_.pop_front();
      delivering_ = true;
      lock.unlock();
      deliver(message, event);
      lock.lock();
      delivering_ = false;
    }
  }

  // The hook procedure runs on one thread at a time, and what it passes on
  // reaches the application.
  void deliver(WPARAM message, const KBDLLHOOKSTRUCT& event) {
    std::function<void()> action;
    {
      std::lock_guard hook(hook_mutex_);
      const bool swallowed = engine_->on_key_event(message, event) == TypingEngine::Verdict::Swallow;
      std::lock_guard lock(mutex_);
      if (!swallowed) apply(message, event);
      if ((event.flags & LLKHF_INJECTED) && injected_countdown_ > 0 && --injected_countdown_ == 0)
        action = std::move(after_injected_);
    }
    if (action) action();
  }

  // A plain edit control: Shift+Enter and Enter both break the line.
  void apply(WPARAM message, const KBDLLHOOKSTRUCT& event) {
    if (message != WM_KEYDOWN) return;
    std::string& text = focus_moved_ ? elsewhere_text_ : app_text_;
    if (event.dwExtraInfo) {
      text.push_back(static_cast<char>(event.scanCode));
      return;
    }
    const uint16_t vk = static_cast<uint16_t>(event.vkCode);
    if (vk == VK_ESCAPE) ++escapes_;
    apply_key(text, vk);
  }

  static void apply_key(std::string& text, uint16_t vk) {
    if (vk == VK_BACK) {
      if (!text.empty()) text.pop_back();
    } else if (vk >= 'A' && vk <= 'Z') {
      text.push_back(static_cast<char>(vk + 32));
    } else if ((vk >= '0' && vk <= '9') || vk == VK_SPACE) {
      text.push_back(static_cast<char>(vk));
    } else if (vk == VK_OEM_PERIOD) {
      text.push_back('.');
    } else if (vk == VK_OEM_COMMA) {
      text.push_back(',');
    } else if (vk == VK_TAB) {
      text.push_back('\t');
    } else if (vk == VK_RETURN) {
      text.push_back('\n');
    }
  }

  const Delivery delivery_;
  TypingEngine* engine_ = nullptr;
  std::mutex hook_mutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<WPARAM, KBDLLHOOKSTRUCT>> events_;
  bool delivering_ = false;
  bool stopping_ = false;
  bool gate_open_ = true;
  bool stall_next_ = false;
  bool stalled_ = false;
  int senders_at_gate_ = 0;
  size_t to_lose_ = 0;
  size_t injected_countdown_ = 0;
  std::function<void()> after_injected_;
  struct Split {
    size_t nth;
    size_t at_once;
    std::chrono::milliseconds pause;
  };
  std::optional<Split> split_;
  std::vector<std::thread> late_senders_;
  bool focus_moved_ = false;
  size_t escapes_ = 0;
  size_t send_calls_ = 0;
  std::optional<KeyboardModifiers> modifiers_;  // what the system says, else what the hook saw
  FocusFacts facts_{reinterpret_cast<HWND>(0x100),
                    false,
                    true,
                    reinterpret_cast<HWND>(0x101),
                    reinterpret_cast<HWND>(0x101),
                    false,
                    RECT{5, 5, 6, 20}};
  std::atomic<size_t> focus_questions_{0};
  std::string app_text_;
  std::string elsewhere_text_;
  std::vector<std::string> previews_;
  std::thread system_thread_;
};

constexpr auto kGiveUp = 300ms;

// An engine on its own state, wired to a stand-in system.
class EngineRig {
 public:
  explicit EngineRig(Delivery delivery) : system_(delivery) {
    start({plain_row("omw", "On my way!"), plain_row("mw", "MW"), plain_row("brb", "Be right back")});
  }
  ~EngineRig() { stop(); }

  void start(std::vector<StoredMapping> rows) {
    HookState state;
    state.config = Config{};
    state.lookup.assign(std::move(rows));
    start(std::move(state));
  }
  void start(HookState state) {
    stop();
    shared_ = std::make_unique<SharedHookState>(std::move(state), nullptr);
    engine_ = std::make_unique<TypingEngine>(*shared_, system_, nullptr, TypingEngine::Options{kGiveUp});
    system_.attach(*engine_);
  }
  void stop() {
    if (!engine_) return;
    system_.open_gate();
    EXPECT_TRUE(system_.settle());
    engine_.reset();
  }

  void type(std::string_view text) { system_.type(text); }
  void press(uint16_t vk) {
    system_.key(vk, false);
    system_.key(vk, true);
  }
  std::string buffer() { return shared_->lock()->typed_buffer; }
  std::optional<std::string> pending() {
    auto state = shared_->lock();
    if (!state->pending_match) return std::nullopt;
    return state->pending_match->trigger.str() + "=" + state->pending_match->replacement.str();
  }
  std::string settled_text() {
    EXPECT_TRUE(system_.settle());
    return system_.app_text();
  }

  StandInSystem system_;
  std::unique_ptr<SharedHookState> shared_;
  std::unique_ptr<TypingEngine> engine_;
};

class KeyHandlerTest : public testing::Test, public EngineRig {
 protected:
  KeyHandlerTest() : EngineRig(Delivery::Later) {}
};

// ---- The key table and the buffer -----------------------------------------------------

TEST(VkToChar, FollowsTheUsLayoutTable) {
  struct Case {
    uint16_t vk;
    std::optional<char> plain;
    std::optional<char> shifted;
  };
  const Case cases[] = {
      {'A', 'a', 'A'},
      {'Z', 'z', 'Z'},
      {'0', '0', '0'},
      {'9', '9', '9'},
      {VK_NUMPAD0, '0', '0'},
      {VK_NUMPAD9, '9', '9'},
      {VK_MULTIPLY, '*', '*'},
      {VK_ADD, '+', '+'},
      {VK_SUBTRACT, '-', '-'},
      {VK_DECIMAL, '.', '.'},
      {VK_DIVIDE, '/', '/'},
      {VK_TAB, '\t', '\t'},
      {VK_RETURN, '\n', '\n'},
      {VK_SPACE, ' ', ' '},
      {VK_OEM_1, ';', ':'},
      {VK_OEM_PLUS, '=', '+'},
      {VK_OEM_COMMA, ',', '<'},
      {VK_OEM_MINUS, '-', '_'},
      {VK_OEM_PERIOD, '.', '>'},
      {VK_OEM_2, '/', '?'},
      {VK_OEM_4, '[', '{'},
      {VK_OEM_5, '\\', '|'},
      {VK_OEM_6, ']', '}'},
      {VK_OEM_7, '\'', '"'},
      {VK_SEPARATOR, std::nullopt, std::nullopt},
      {VK_OEM_3, std::nullopt, std::nullopt},
      {VK_LEFT, std::nullopt, std::nullopt},
      {VK_SHIFT, std::nullopt, std::nullopt},
      {VK_F1, std::nullopt, std::nullopt},
      {VK_DELETE, std::nullopt, std::nullopt},
      {VK_CAPITAL, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vk_to_char(c.vk, false), c.plain) << "vk " << c.vk;
    EXPECT_EQ(vk_to_char(c.vk, true), c.shifted) << "shift+vk " << c.vk;
  }
}

TEST_F(KeyHandlerTest, TriggerThenAcceptKeyErasesItAndTypesTheReplacement) {
  std::string expected;
  for (const char* accept : {" ", "\t", "\n"}) {
    SCOPED_TRACE(testing::Message() << "accept " << int(accept[0]));
    type("omw");
    EXPECT_TRUE(system_.settle());
    EXPECT_EQ(pending(), "omw=On my way!");
    type(accept);
    // The accept key itself follows the replacement.
    expected += std::string("On my way!") + accept;
    EXPECT_EQ(settled_text(), expected);
    EXPECT_EQ(buffer(), "");
    EXPECT_EQ(pending(), std::nullopt);
  }
}

TEST_F(KeyHandlerTest, WordBoundaries) {
  struct Case {
    const char* keys;
    std::optional<std::string> match;
  };
  const Case cases[] = {
      {"omw", "omw=On my way!"},   {"xomw", std::nullopt}, {"x.omw", "omw=On my way!"},
      {"x,omw", "omw=On my way!"}, {"xmw", std::nullopt},  {"x.mw", "mw=MW"},
  };
  for (const Case& c : cases) {
    shared_->clear_typed_buffer();
    shared_->clear_pending_match();
    type(c.keys);
    EXPECT_TRUE(system_.settle());
    EXPECT_EQ(pending(), c.match) << c.keys;
  }
}

TEST_F(KeyHandlerTest, EscapeDropsTheMatchAndKeepsTheBuffer) {
  type("omw");
  press(VK_ESCAPE);
  EXPECT_TRUE(system_.settle());
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_EQ(buffer(), "omw");
  type(" ");
  EXPECT_EQ(settled_text(), "omw ") << "a Space after Escape only empties the buffer";
  EXPECT_EQ(buffer(), "");
  EXPECT_EQ(system_.escapes_received(), 1u) << "with no send on, Escape is the application's";
}

TEST_F(KeyHandlerTest, BackspaceEditsTheBufferAndTypingAgainMatchesAgain) {
  type("omw");
  press(VK_BACK);
  EXPECT_TRUE(system_.settle());
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_EQ(buffer(), "om");
  type("w");
  EXPECT_TRUE(system_.settle());
  EXPECT_EQ(pending(), "omw=On my way!");
}

TEST_F(KeyHandlerTest, ModifiersEmptyTheBufferAndDropTheMatch) {
  const KeyboardModifiers chords[] = {{false, true, false, false, false},
                                      {false, false, true, false, false},
                                      {false, false, false, true, false},
                                      {false, false, false, false, true}};
  for (const KeyboardModifiers& chord : chords) {
    type("omw");
    EXPECT_TRUE(system_.settle());
    ASSERT_TRUE(pending());
    system_.set_modifiers(chord);
    press('X');
    EXPECT_TRUE(system_.settle());
    system_.set_modifiers({});
    EXPECT_EQ(buffer(), "");
    EXPECT_EQ(pending(), std::nullopt);
  }
}

TEST_F(KeyHandlerTest, ModifierKeysTheHookSawGoDownCount) {
  // Left and right keys as the low-level hook reports them; the system
  // confirms what the hook saw.
  type("x");
  system_.key(VK_LCONTROL, false);
  press(VK_RIGHT);
  system_.key(VK_LCONTROL, true);
  type("omw ");
  EXPECT_EQ(settled_text(), "xOn my way! ") << "the chord emptied the buffer, so omw stood alone";
  system_.key(VK_RSHIFT, false);
  type("b");
  system_.key(VK_RSHIFT, true);
  type("rb");
  EXPECT_TRUE(system_.settle());
  EXPECT_EQ(buffer(), "Brb");
}

TEST_F(KeyHandlerTest, ShiftGivesUpperCaseAndDoesNotReset) {
  system_.set_modifiers({true, false, false, false, false});
  type("b");
  EXPECT_TRUE(system_.settle());
  system_.set_modifiers({});
  type("rb");
  EXPECT_TRUE(system_.settle());
  EXPECT_EQ(buffer(), "Brb");
  EXPECT_EQ(pending(), std::nullopt) << "triggers compare case included";
}

TEST_F(KeyHandlerTest, KeysWithoutCharacterChangeNothing) {
  type("om");
  for (uint16_t vk : {VK_LEFT, VK_HOME, VK_DELETE, VK_F5, VK_SHIFT, VK_CAPITAL}) press(vk);
  type("w");
  EXPECT_TRUE(system_.settle());
  EXPECT_EQ(pending(), "omw=On my way!");
}

TEST_F(KeyHandlerTest, PunctuationDropsTheMatchWithoutALookup) {
  type("omw.");
  EXPECT_TRUE(system_.settle());
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_EQ(buffer(), "omw.");
}

TEST_F(KeyHandlerTest, OnlyTriggersEndingInALetterOrDigitEverMatch) {
  start({plain_row("sig.", "Regards"), plain_row(".a", "dot a"), plain_row("x,y", "xy")});
  struct Case {
    const char* keys;
    std::optional<std::string> match;
  };
  const Case cases[] = {
      {"sig.", std::nullopt}, {"x.sig.", std::nullopt}, {".a", ".a=dot a"}, {"z..a", ".a=dot a"},
      {"x,y", "x,y=xy"},
  };
  for (const Case& c : cases) {
    shared_->clear_typed_buffer();
    shared_->clear_pending_match();
    type(c.keys);
    EXPECT_TRUE(system_.settle());
    EXPECT_EQ(pending(), c.match) << c.keys;
  }
  // The import's test for what can be typed says the same of each.
  for (const char* trigger : {"sig.", ".a", "x,y"})
    EXPECT_EQ(trigger_can_be_typed(trigger), std::string_view(trigger) != "sig.") << trigger;
}

TEST_F(KeyHandlerTest, LongRunsAreCutToTheirLast150Bytes) {
  type(std::string(200, 'a'));
  EXPECT_TRUE(system_.settle());
  EXPECT_EQ(buffer().size(), 200u);
  type("b");
  EXPECT_TRUE(system_.settle());
  EXPECT_EQ(buffer(), std::string(149, 'a') + "b");
}

TEST_F(KeyHandlerTest, DisabledEngineChangesNothingAndAsksNothing) {
  type("om");
  EXPECT_TRUE(system_.settle());
  shared_->lock()->enabled = false;
  const size_t asked = system_.focus_questions();
  type("w ");
  EXPECT_EQ(settled_text(), "omw ");
  EXPECT_EQ(buffer(), "om");
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_EQ(system_.focus_questions(), asked);
}

TEST_F(KeyHandlerTest, PasswordFieldWipesAndNeverMatches) {
  system_.set_password_field(true);
  type("omw ");
  EXPECT_EQ(settled_text(), "omw ");
  EXPECT_EQ(buffer(), "");
  EXPECT_EQ(system_.send_calls(), 0u);
}

TEST_F(KeyHandlerTest, WithThePopUpOffAMatchStillInsertsWithoutPreview) {
  shared_->lock()->config.show_popup = false;
  type("omw");
  EXPECT_TRUE(system_.settle());
  EXPECT_EQ(pending(), "omw=On my way!");
  EXPECT_TRUE(system_.previews().empty());
  type("\t");
  EXPECT_EQ(settled_text(), "On my way!\t");
}

TEST_F(KeyHandlerTest, AcceptAfterTheBufferMovedOnDropsTheMatch) {
  type("omw");
  EXPECT_TRUE(system_.settle());
  // An overlay click types the replacement and empties the buffer, leaving
  // the pending match in place.
  shared_->clear_typed_buffer();
  type(" ");
  EXPECT_EQ(settled_text(), "omw ");
  EXPECT_EQ(pending(), std::nullopt);
}

TEST_F(KeyHandlerTest, SensitiveRowThatCannotBeDecryptedIsNoMatch) {
  StoredMapping secret;
  secret.trigger = "pin";
  secret.is_sensitive = true;
  secret.encrypted = std::vector<uint8_t>{1, 2, 3};
  start({secret});
  type("pin ");
  EXPECT_EQ(settled_text(), "pin ");
  EXPECT_EQ(pending(), std::nullopt);
}

TEST_F(KeyHandlerTest, RowWithoutReadableReplacementIsNoMatch) {
  StoredMapping broken;
  broken.trigger = "bad";
  start({broken});
  type("bad");
  EXPECT_TRUE(system_.settle());
  EXPECT_EQ(pending(), std::nullopt);
}

// ---- Keys around a send, in one table ---------------------------------------------------

// The typed buffer's storage holds nothing of the typed text.
testing::AssertionResult buffer_storage_is_wiped(SharedHookState& shared) {
  auto state = shared.lock();
  const std::string& buffer = state->typed_buffer;
  for (size_t i = buffer.size(); i < buffer.capacity(); ++i)
    if (buffer.data()[i] != '\0') return testing::AssertionFailure() << "byte " << i << " holds old text";
  return testing::AssertionSuccess();
}

struct OrderCase {
  const char* name;
  std::function<void(EngineRig&)> steps;
  std::string expected;
};

// Types `keys` during the send that the accept of "omw " starts.
void during_omw_send(EngineRig& rig, std::string_view keys) {
  rig.system_.close_gate();
  rig.type("omw ");
  ASSERT_TRUE(rig.system_.wait_for_sender_at_gate());
  rig.type(keys);
  rig.system_.open_gate();
}

const OrderCase kOrderCases[] = {
    {"KeysTypedDuringASendComeAfterIt", [](EngineRig& rig) { during_omw_send(rig, "see you"); }, "On my way! see you"},
    {"AnAcceptKeyAmongThemStartsTheNextReplacementInItsPlace",
     [](EngineRig& rig) { during_omw_send(rig, "x brb and more"); }, "On my way! x Be right back and more"},
    {"TwoAcceptsInQuickSuccessionNeverInterleave", [](EngineRig& rig) { during_omw_send(rig, "brb brb "); },
     "On my way! Be right back Be right back "},
    {"AnOverlayClickDuringASendWaitsItsTurn",
     [](EngineRig& rig) {
       rig.system_.close_gate();
       rig.type("omw ");
       ASSERT_TRUE(rig.system_.wait_for_sender_at_gate());
       rig.engine_->insert("zz", "[clicked]");
       rig.type("ok");
       rig.system_.open_gate();
     },
     // The click's two Backspaces come after the whole first replacement,
     // and the keys held meanwhile after both.
     "On my wa[clicked] ok"},
    {"HeldKeysAreReleasedWhenInjectedEventsNeverComeBack",
     [](EngineRig& rig) {
       // The Backspaces and the text of "omw" (26 records) are lost.
       rig.system_.lose_injected(26);
       during_omw_send(rig, "abc");
     },
     "omw abc"},
    {"KeysReSentAfterAnAcceptAmongThemWaitForItsReplacement",
     [](EngineRig& rig) {
       // The third send re-sends the held keys: Space, Space up, b, r, b
       // and the Space that accepts "brb" reach the hook before the call
       // returns; the rest arrives after the sender has gone on.
       rig.system_.split_send(3, 9, 50ms);
       during_omw_send(rig, "brb ab");
     },
     "On my way! Be right back ab"},
};

class KeyOrderCases : public testing::TestWithParam<std::tuple<Delivery, OrderCase>> {};

TEST_P(KeyOrderCases, ApplicationReceivesEverythingInOrder) {
  const auto& [delivery, c] = GetParam();
  EngineRig rig(delivery);
  c.steps(rig);
  EXPECT_EQ(rig.settled_text(), c.expected);
  // Nothing stays held: the next key goes straight through.
  rig.type("z");
  EXPECT_EQ(rig.settled_text(), c.expected + "z");
}

INSTANTIATE_TEST_SUITE_P(Sends, KeyOrderCases,
                         testing::Combine(testing::Values(Delivery::Later, Delivery::AtOnce),
                                          testing::ValuesIn(kOrderCases)),
                         [](const testing::TestParamInfo<std::tuple<Delivery, OrderCase>>& info) {
                           return std::string(std::get<1>(info.param).name) +
                                  (std::get<0>(info.param) == Delivery::Later ? "_DeliveredLater" : "_DeliveredAtOnce");
                         });

TEST_F(KeyHandlerTest, GiveUpIsCounted) {
  system_.lose_injected(26);
  type("omw abc");
  EXPECT_EQ(settled_text(), "omw abc");
  EXPECT_EQ(engine_->stats().give_ups, 1u);
}

TEST_F(KeyHandlerTest, OwnInjectedEventsAreCountedAndPassedOnNothingMore) {
  start({plain_row("omw", "brb\nbrb "), plain_row("brb", "Be right back")});
  type("omw ");
  EXPECT_EQ(settled_text(), "brb\nbrb  ");
  // Four typed key-downs and the accept key once more as it is re-sent
  // asked about the focus, and so did the sender before the Backspaces and
  // before the text (one piece); the replacement's 30-odd injected events
  // asked nothing and matched nothing.
  EXPECT_EQ(system_.focus_questions(), 7u);
  EXPECT_EQ(engine_->stats().sends, 1u);
  EXPECT_EQ(buffer(), "");
}

TEST_F(KeyHandlerTest, BackspacesAndTextGoInOneCallEach) {
  type("omw ");
  EXPECT_EQ(settled_text(), "On my way! ");
  // Backspaces, text, and the accept key re-sent.
  EXPECT_EQ(system_.send_calls(), 3u);
}

// A database with a signed-in user and the sensitive trigger "card".
void open_with_a_sensitive_card(TempDir& dir, DatabaseHandle& database) {
  auto opened = open_database(dir.path() / L"config.db", {});
  ASSERT_TRUE(opened) << opened.error().full_message();
  database = *opened;
  auto db = database.lock();
  AuthToken token;
  token.id_token = "id";
  token.uid = "typist-uid";
  token.email = "typist@example.com";
  token.expires_at = 4102444800;
  token.created_at = 1700000000;
  ASSERT_TRUE(store_auth_token(*db, token));
  ASSERT_TRUE(import_mapping_skip_existing(*db, {Mapping{"card", "4111 1111 1111 1234", true}}));
}

TEST_F(KeyHandlerTest, SensitiveMatchPreviewsMaskedAndTypesInFull) {
  TempDir dir;
  DatabaseHandle database;
  ASSERT_NO_FATAL_FAILURE(open_with_a_sensitive_card(dir, database));
  start(init_hook_state(database));
  type("card");
  EXPECT_TRUE(system_.settle());
  ASSERT_EQ(system_.previews().size(), 1u);
  EXPECT_EQ(system_.previews()[0].find("4111"), std::string::npos) << system_.previews()[0];
  EXPECT_TRUE(system_.previews()[0].ends_with("1234"));
  type(" ");
  EXPECT_EQ(settled_text(), "4111 1111 1111 1234 ");
}

// Start-up reads the index on a thread of its own: keys that come before it
// is swapped in pass as typed, and the typed text that is still in the
// buffer counts once it is there.
TEST_F(KeyHandlerTest, KeysBeforeTheIndexIsReadPassUnexpanded) {
  TempDir dir;
  auto opened = open_database(dir.path() / L"config.db", {});
  ASSERT_TRUE(opened) << opened.error().full_message();
  DatabaseHandle database = *opened;
  {
    auto db = database.lock();
    ASSERT_TRUE(db->execute("DELETE FROM mappings"));
    ASSERT_TRUE(import_mapping_skip_existing(*db, {Mapping{"omw", "On my way!", false}}));
  }
  start(init_hook_state(database, IndexLoad::Later));
  EXPECT_EQ(shared_->lock()->lookup.size(), 0u);
  type("omw ");
  EXPECT_EQ(settled_text(), "omw ") << "no index yet: the keys pass as typed";
  type("om");
  shared_->reload_triggers();
  EXPECT_EQ(shared_->lock()->lookup.size(), 1u);
  type("w ");
  EXPECT_EQ(settled_text(), "omw On my way! ") << "the keys typed before the swap count towards the trigger";
}

TEST_F(KeyHandlerTest, ASensitiveMatchIsOpenedAwayFromTheHook) {
  TempDir dir;
  DatabaseHandle database;
  ASSERT_NO_FATAL_FAILURE(open_with_a_sensitive_card(dir, database));
  start(init_hook_state(database));
  {
    // Another thread's long step on the database: the keys go through.
    auto busy = database.lock();
    type("card");
    EXPECT_TRUE(system_.drain(3s)) << "a key waited for the database";
    EXPECT_EQ(system_.app_text(), "card");
    EXPECT_TRUE(system_.previews().empty());
  }
  EXPECT_TRUE(system_.settle());
  ASSERT_EQ(system_.previews().size(), 1u);
  EXPECT_TRUE(system_.previews()[0].ends_with("1234"));
  type(" ");
  EXPECT_EQ(settled_text(), "4111 1111 1111 1234 ");
}

TEST_F(KeyHandlerTest, ASensitiveMatchAcceptedBeforeItIsOpenedIsTypedInFull) {
  TempDir dir;
  DatabaseHandle database;
  ASSERT_NO_FATAL_FAILURE(open_with_a_sensitive_card(dir, database));
  start(init_hook_state(database));
  {
    auto busy = database.lock();
    type("card ");
    EXPECT_TRUE(system_.drain(3s)) << "a key waited for the database";
  }
  EXPECT_EQ(settled_text(), "4111 1111 1111 1234 ");
}

TEST_F(KeyHandlerTest, EveryClearOfTheBufferWipesIt) {
  struct Case {
    const char* name;
    std::function<void()> clear;
  };
  const Case cases[] = {
      {"accept key", [&] { type("omw "); }},
      {"space between words", [&] { type("secret "); }},
      {"modifier chord",
       [&] {
         type("secret");
         EXPECT_TRUE(system_.settle());
         system_.set_modifiers({false, true, false, false, false});
         press('C');
         EXPECT_TRUE(system_.settle());
         system_.set_modifiers({});
       }},
      {"backspace",
       [&] {
         type("secret");
         for (int i = 0; i < 6; ++i) press(VK_BACK);
       }},
      {"password field",
       [&] {
         type("secret");
         EXPECT_TRUE(system_.settle());
         system_.set_password_field(true);
         type("x");
         EXPECT_TRUE(system_.settle());
         system_.set_password_field(false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.clear();
    EXPECT_TRUE(system_.settle());
    EXPECT_EQ(buffer(), "");
    EXPECT_TRUE(buffer_storage_is_wiped(*shared_));
  }
}

// ---- A send the focus leaves, a send Escape stops -------------------------------------

std::string letters(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text.push_back(static_cast<char>('a' + i % 26));
  return text;
}

const std::string kLongText = letters(10 * kCharactersPerPiece);
// The Backspaces of "lng" and the first ten characters, as records.
constexpr size_t kTenCharactersIn = 2 * 3 + 2 * 10;

void drain_toasts() {
  init_toast_channel();
  while (take_queued_toast()) {
  }
}

TEST_F(KeyHandlerTest, EventsThatStopComingBackAreWaitedForOncePerSend) {
  start({plain_row("lng", kLongText)});
  // The Backspaces and all ten pieces are lost; the accept key re-sent after them is not.
  system_.lose_injected(2 * 3 + 2 * 10 * kCharactersPerPiece);
  type("lng ");
  EXPECT_EQ(settled_text(), "lng ");
  EXPECT_EQ(engine_->stats().passes_given_up, 1u);
  EXPECT_EQ(engine_->stats().give_ups, 1u);
}

struct FocusMove {
  const char* name;
  HWND foreground;
  HWND focus;
  bool password;
};

// The stand-in's focus is the control 0x101 of the window 0x100.
const FocusMove kFocusMoves[] = {
    {"AnotherProgram", reinterpret_cast<HWND>(0x200), reinterpret_cast<HWND>(0x201), false},
    {"AnotherControlOfTheWindow", reinterpret_cast<HWND>(0x100), reinterpret_cast<HWND>(0x102), false},
    {"APasswordFieldOfTheWindow", reinterpret_cast<HWND>(0x100), reinterpret_cast<HWND>(0x103), true},
    {"AnElementOfTheControlThatIsAPasswordField", reinterpret_cast<HWND>(0x100), reinterpret_cast<HWND>(0x101), true},
};

class FocusMovesDuringASend : public testing::TestWithParam<std::tuple<Delivery, FocusMove>> {};

TEST_P(FocusMovesDuringASend, NothingMoreIsTypedTheHeldKeysFollowAndAToastSaysWhy) {
  const auto& [delivery, move] = GetParam();
  drain_toasts();
  EngineRig rig(delivery);
  rig.start({plain_row("lng", kLongText)});
  rig.system_.after_injected(kTenCharactersIn,
                             [&, move = move] { rig.system_.move_focus(move.foreground, move.focus, move.password); });
  rig.system_.close_gate();
  rig.type("lng ");
  ASSERT_TRUE(rig.system_.wait_for_sender_at_gate());
  rig.type("ok");
  rig.system_.open_gate();

  EXPECT_EQ(rig.settled_text(), kLongText.substr(0, 10));
  // The rest of the piece that was on its way when the focus moved, and
  // nothing after it; then the keys held meanwhile, where the user types now.
  EXPECT_EQ(rig.system_.elsewhere_text(), kLongText.substr(10, kCharactersPerPiece - 10) + " ok");
  EXPECT_EQ(rig.engine_->stats().stopped, 1u);
  auto toast = take_queued_toast();
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->message, "The replacement for 'lng' was stopped because the focus moved.");
  EXPECT_FALSE(toast->is_error);
}

TEST_P(FocusMovesDuringASend, BeforeTheBackspacesNothingIsErased) {
  const auto& [delivery, move] = GetParam();
  drain_toasts();
  EngineRig rig(delivery);
  rig.start({plain_row("lng", kLongText)});
  rig.system_.close_gate();
  rig.type("lng ");
  ASSERT_TRUE(rig.system_.wait_for_sender_at_gate());
  rig.system_.move_focus(move.foreground, move.focus, move.password);
  rig.system_.open_gate();
  EXPECT_EQ(rig.settled_text(), "lng");
  EXPECT_EQ(rig.system_.elsewhere_text(), " ") << "only the accept key, re-sent";
  EXPECT_TRUE(take_queued_toast());
}

INSTANTIATE_TEST_SUITE_P(Moves, FocusMovesDuringASend,
                         testing::Combine(testing::Values(Delivery::Later, Delivery::AtOnce),
                                          testing::ValuesIn(kFocusMoves)),
                         [](const testing::TestParamInfo<std::tuple<Delivery, FocusMove>>& info) {
                           return std::string(std::get<1>(info.param).name) +
                                  (std::get<0>(info.param) == Delivery::Later ? "_DeliveredLater" : "_DeliveredAtOnce");
                         });

struct EscapeCase {
  const char* name;
  std::function<void(EngineRig&)> steps;
  std::string expected;
};

void press_escape_now(EngineRig& rig) {
  rig.system_.key_now(VK_ESCAPE, false);
  rig.system_.key_now(VK_ESCAPE, true);
}

const EscapeCase kEscapeCases[] = {
    {"BeforeTheBackspaces",
     [](EngineRig& rig) {
       rig.system_.close_gate();
       rig.type("lng ");
       ASSERT_TRUE(rig.system_.wait_for_sender_at_gate());
       rig.type("ab");
       rig.press(VK_ESCAPE);
       rig.type("c");
       ASSERT_TRUE(rig.system_.drain());
       rig.system_.open_gate();
     },
     // Nothing erased, nothing typed; the keys typed around the Escape follow.
     "lng abc"},
    {"AfterTenCharacters",
     [](EngineRig& rig) {
       rig.system_.after_injected(kTenCharactersIn, [&rig] { press_escape_now(rig); });
       rig.type("lng ");
     },
     // The piece already on its way arrives, nothing after it.
     kLongText.substr(0, kCharactersPerPiece) + " "},
    {"HeldDownWhileTheSendEnds",
     [](EngineRig& rig) {
       rig.system_.after_injected(kTenCharactersIn, [&rig] { rig.system_.key_now(VK_ESCAPE, false); });
       rig.type("lng ");
       ASSERT_TRUE(rig.system_.settle());
       // The key repeats while it is held, then comes up: all one press.
       rig.system_.key(VK_ESCAPE, false);
       rig.system_.key(VK_ESCAPE, false);
       rig.system_.key(VK_ESCAPE, true);
     },
     kLongText.substr(0, kCharactersPerPiece) + " "},
    {"WhileTheProgramIsSlowToTakeWhatCameBefore",
     [](EngineRig& rig) {
       rig.system_.stall_next_input_taken();
       rig.type("lng ");
       ASSERT_TRUE(rig.system_.wait_for_stalled_sender());
       rig.press(VK_ESCAPE);
     },
     // Asked before the Backspaces: nothing erased, nothing typed.
     "lng "},
    {"WithAnotherSendWaitingItsTurn",
     [](EngineRig& rig) {
       rig.system_.close_gate();
       rig.type("lng ");
       ASSERT_TRUE(rig.system_.wait_for_sender_at_gate());
       rig.engine_->insert("zz", "[clicked]");
       rig.press(VK_ESCAPE);
       ASSERT_TRUE(rig.system_.drain());
       rig.system_.open_gate();
     },
     "lng "},
};

class EscapeDuringASend : public testing::TestWithParam<std::tuple<Delivery, EscapeCase>> {};

TEST_P(EscapeDuringASend, StopsItReachesNoApplicationAndTheOtherHeldKeysFollow) {
  const auto& [delivery, c] = GetParam();
  drain_toasts();
  EngineRig rig(delivery);
  rig.start({plain_row("lng", kLongText)});
  c.steps(rig);
  EXPECT_EQ(rig.settled_text(), c.expected);
  EXPECT_EQ(rig.system_.escapes_received(), 0u);
  EXPECT_GE(rig.engine_->stats().stopped, 1u);
  EXPECT_FALSE(take_queued_toast()) << "the user stopped it: nothing to explain";
  // Nothing stays held, and the next Escape is the application's again.
  rig.type("z");
  rig.press(VK_ESCAPE);
  EXPECT_EQ(rig.settled_text(), c.expected + "z");
  EXPECT_EQ(rig.system_.escapes_received(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sends, EscapeDuringASend,
                         testing::Combine(testing::Values(Delivery::Later, Delivery::AtOnce),
                                          testing::ValuesIn(kEscapeCases)),
                         [](const testing::TestParamInfo<std::tuple<Delivery, EscapeCase>>& info) {
                           return std::string(std::get<1>(info.param).name) +
                                  (std::get<0>(info.param) == Delivery::Later ? "_DeliveredLater" : "_DeliveredAtOnce");
                         });

// ---- The switches wait for the database, the keys do not ------------------------------

TEST(SwitchesWaitingOnTheDatabase, KeysGoThroughWhileTheSaveWaits) {
  TempDir dir;
  auto opened = open_database(dir.path() / L"config.db", {});
  ASSERT_TRUE(opened) << opened.error().full_message();
  DatabaseHandle database = *opened;
  {
    auto db = database.lock();
    ASSERT_TRUE(import_mapping_skip_existing(*db, {Mapping{"omw", "On my way!", false}}));
  }
  struct Case {
    const char* name;
    std::function<bool(SharedHookState&)> toggle;
    const char* setting;
  };
  const Case cases[] = {
      {"Enabled", [](SharedHookState& shared) { return shared.toggle_enabled(); }, "enabled"},
      {"Show Pop-Up", [](SharedHookState& shared) { return shared.toggle_show_popup().now; }, "show_popup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig(Delivery::Later);
    rig.start(init_hook_state(database));
    std::optional<DatabaseLock> busy(database.lock());  // another thread's long step, or a busy file
    std::atomic<bool> asked{false};
    std::promise<bool> toggled;
    std::thread toggler([&] {
      asked = true;
      toggled.set_value(c.toggle(*rig.shared_));
    });
    while (!asked) std::this_thread::yield();
    // Time for the toggle to reach the database; the keys must go through
    // whether it has or not.
    std::this_thread::sleep_for(50ms);
    rig.type("omw ");
    EXPECT_TRUE(rig.system_.settle(3s)) << "a key waited for the database";
    EXPECT_EQ(rig.system_.app_text(), "On my way! ");
    busy.reset();
    toggler.join();
    EXPECT_FALSE(toggled.get_future().get());
    auto db = database.lock();
    auto stored = get_setting(*db, c.setting);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, "false");
  }
}

}  // namespace
}  // namespace brevora
