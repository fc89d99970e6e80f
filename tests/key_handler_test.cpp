// The key-down road on the typing engine's own state, with the keyboard
// state set through the thread's key state and the injected input taken by
// a recorder: the key table, word boundaries, the accept keys, Escape,
// Backspace, modifiers, the buffer cut, the disabled engine and the
// switched-off pop-up.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "key_handler.h"

namespace brevora {
namespace {

StoredMapping plain_row(std::string trigger, std::string replacement) {
  StoredMapping row;
  row.trigger = std::move(trigger);
  row.plaintext = std::move(replacement);
  return row;
}

void set_keys_down(std::initializer_list<int> keys) {
  BYTE state[256] = {};
  for (int key : keys) state[key] = 0x80;
  SetKeyboardState(state);
}

class KeyHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_keys_down({});
    HookState state;
    state.config = Config{};
    state.lookup.assign({plain_row("omw", "On my way!"), plain_row("mw", "MW"), plain_row("brb", "Be right back")});
    shared_ = std::make_unique<SharedHookState>(std::move(state), nullptr);
    services_.sender = [this](std::span<INPUT> inputs) {
      std::lock_guard lock(mutex_);
      sent_.insert(sent_.end(), inputs.begin(), inputs.end());
      return static_cast<UINT>(inputs.size());
    };
  }
  void TearDown() override { set_keys_down({}); }

  void press(std::initializer_list<uint16_t> keys) {
    for (uint16_t key : keys) handle_key_down(*shared_, key, services_);
  }
  void type(std::string_view letters) {
    for (char c : letters) {
      uint16_t vk = 0;
      if (c >= 'a' && c <= 'z') vk = static_cast<uint16_t>(c - 32);
      else if (c >= '0' && c <= '9') vk = static_cast<uint16_t>(c);
      else if (c == '.') vk = VK_OEM_PERIOD;
      else if (c == ',') vk = VK_OEM_COMMA;
      else if (c == ' ') vk = VK_SPACE;
      ASSERT_NE(vk, 0) << c;
      handle_key_down(*shared_, vk, services_);
    }
  }
  std::string buffer() { return shared_->lock()->typed_buffer; }
  std::optional<std::string> pending() {
    auto state = shared_->lock();
    if (!state->pending_match) return std::nullopt;
    return state->pending_match->trigger.str() + "=" + state->pending_match->replacement.str();
  }
  // Backspaces and the typed text, from the recorded input.
  std::string typed() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const INPUT& input : sent_) {
      if (input.ki.dwFlags & KEYEVENTF_KEYUP) continue;
      if (input.ki.wVk == VK_BACK) out += "<BS>";
      else if (input.ki.dwFlags & KEYEVENTF_UNICODE) out += static_cast<char>(input.ki.wScan);
    }
    return out;
  }

  std::unique_ptr<SharedHookState> shared_;
  KeyDownServices services_;
  std::mutex mutex_;
  std::vector<INPUT> sent_;
};

TEST(VkToChar, FollowsTheUsLayoutTable) {
  struct Case {
    uint16_t vk;
    std::optional<char> plain;
    std::optional<char> shifted;
  };
  const Case cases[] = {
      {'A', 'a', 'A'},       {'Z', 'z', 'Z'},         {'0', '0', '0'},         {'9', '9', '9'},
      {VK_NUMPAD0, '0', '0'}, {VK_NUMPAD9, '9', '9'}, {VK_MULTIPLY, '*', '*'}, {VK_ADD, '+', '+'},
      {VK_SUBTRACT, '-', '-'}, {VK_DECIMAL, '.', '.'}, {VK_DIVIDE, '/', '/'},  {VK_TAB, '\t', '\t'},
      {VK_RETURN, '\n', '\n'}, {VK_SPACE, ' ', ' '},  {VK_OEM_1, ';', ':'},    {VK_OEM_PLUS, '=', '+'},
      {VK_OEM_COMMA, ',', '<'}, {VK_OEM_MINUS, '-', '_'}, {VK_OEM_PERIOD, '.', '>'}, {VK_OEM_2, '/', '?'},
      {VK_OEM_4, '[', '{'},  {VK_OEM_5, '\\', '|'},   {VK_OEM_6, ']', '}'},    {VK_OEM_7, '\'', '"'},
      {VK_SEPARATOR, std::nullopt, std::nullopt}, {VK_OEM_3, std::nullopt, std::nullopt},
      {VK_LEFT, std::nullopt, std::nullopt},      {VK_SHIFT, std::nullopt, std::nullopt},
      {VK_F1, std::nullopt, std::nullopt},        {VK_DELETE, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    set_keys_down({});
    EXPECT_EQ(vk_to_char(c.vk), c.plain) << "vk " << c.vk;
    set_keys_down({VK_SHIFT});
    EXPECT_EQ(vk_to_char(c.vk), c.shifted) << "shift+vk " << c.vk;
  }
  // Caps Lock is not consulted.
  BYTE state[256] = {};
  state[VK_CAPITAL] = 0x81;
  SetKeyboardState(state);
  EXPECT_EQ(vk_to_char('Q'), 'q');
  set_keys_down({});
}

TEST_F(KeyHandlerTest, TriggerThenSpaceErasesItAndTypesTheReplacement) {
  type("omw");
  EXPECT_EQ(pending(), "omw=On my way!");
  EXPECT_EQ(typed(), "");
  press({VK_SPACE});
  EXPECT_EQ(typed(), "<BS><BS><BS>On my way!");
  EXPECT_EQ(buffer(), "");
  EXPECT_EQ(pending(), std::nullopt);
}

TEST_F(KeyHandlerTest, TabAndEnterAcceptAsWell) {
  for (uint16_t accept : {uint16_t(VK_TAB), uint16_t(VK_RETURN)}) {
    sent_.clear();
    type("brb");
    press({accept});
    EXPECT_EQ(typed(), "<BS><BS><BS>Be right back") << accept;
  }
}

TEST_F(KeyHandlerTest, WordBoundaries) {
  struct Case {
    const char* keys;
    std::optional<std::string> match;
  };
  const Case cases[] = {
      {"omw", "omw=On my way!"},   {"xomw", std::nullopt},      {"x.omw", "omw=On my way!"},
      {"x,omw", "omw=On my way!"}, {"xmw", std::nullopt},       {"x.mw", "mw=MW"},
  };
  for (const Case& c : cases) {
    shared_->clear_typed_buffer();
    shared_->clear_pending_match();
    type(c.keys);
    EXPECT_EQ(pending(), c.match) << c.keys;
  }
}

TEST_F(KeyHandlerTest, EscapeDropsTheMatchAndKeepsTheBuffer) {
  type("omw");
  press({VK_ESCAPE});
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_EQ(buffer(), "omw");
  press({VK_SPACE});
  EXPECT_EQ(typed(), "") << "a Space after Escape only empties the buffer";
  EXPECT_EQ(buffer(), "");
}

TEST_F(KeyHandlerTest, BackspaceEditsTheBufferAndTypingAgainMatchesAgain) {
  type("omw");
  press({VK_BACK});
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_EQ(buffer(), "om");
  type("w");
  EXPECT_EQ(pending(), "omw=On my way!");
  shared_->clear_typed_buffer();
  press({VK_BACK});
  EXPECT_EQ(buffer(), "");
}

TEST_F(KeyHandlerTest, ModifiersEmptyTheBufferAndDropTheMatch) {
  for (int modifier : {VK_CONTROL, VK_MENU, VK_LWIN, VK_RWIN}) {
    set_keys_down({});
    type("omw");
    ASSERT_TRUE(pending());
    set_keys_down({modifier});
    press({'X'});
    EXPECT_EQ(buffer(), "") << modifier;
    EXPECT_EQ(pending(), std::nullopt) << modifier;
  }
  set_keys_down({});
  press({VK_SPACE});
  EXPECT_EQ(typed(), "");
}

TEST_F(KeyHandlerTest, KeysWithoutCharacterChangeNothing) {
  type("om");
  press({VK_LEFT, VK_HOME, VK_DELETE, VK_F5, VK_SHIFT, VK_CAPITAL});
  type("w");
  EXPECT_EQ(pending(), "omw=On my way!");
}

TEST_F(KeyHandlerTest, PunctuationDropsTheMatchWithoutALookup) {
  type("omw");
  type(".");
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_EQ(buffer(), "omw.");
}

TEST_F(KeyHandlerTest, LongRunsAreCutToTheirLast150Bytes) {
  std::string run(200, 'a');
  type(run);
  EXPECT_EQ(buffer().size(), 200u);
  type("b");
  EXPECT_EQ(buffer(), std::string(149, 'a') + "b");
}

TEST_F(KeyHandlerTest, DisabledEngineChangesNothing) {
  type("om");
  shared_->lock()->enabled = false;
  type("w ");
  EXPECT_EQ(buffer(), "om");
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_EQ(typed(), "");
}

TEST_F(KeyHandlerTest, WithThePopUpOffAMatchStillInserts) {
  shared_->lock()->config.show_popup = false;
  type("omw");
  EXPECT_EQ(pending(), "omw=On my way!");
  press({VK_TAB});
  EXPECT_EQ(typed(), "<BS><BS><BS>On my way!");
}

TEST_F(KeyHandlerTest, AcceptAfterTheBufferMovedOnDropsTheMatch) {
  type("omw");
  // An overlay click types the replacement and empties the buffer, leaving
  // the pending match in place.
  shared_->clear_typed_buffer();
  press({VK_SPACE});
  EXPECT_EQ(typed(), "");
  EXPECT_EQ(pending(), std::nullopt);
}

TEST_F(KeyHandlerTest, SensitiveRowThatCannotBeDecryptedIsNoMatch) {
  StoredMapping secret;
  secret.trigger = "pin";
  secret.is_sensitive = true;
  secret.encrypted = std::vector<uint8_t>{1, 2, 3};
  shared_->lock()->lookup.assign({secret});
  type("pin");
  EXPECT_EQ(pending(), std::nullopt);
  press({VK_SPACE});
  EXPECT_EQ(typed(), "");
}

TEST_F(KeyHandlerTest, RowWithoutReadableReplacementIsNoMatch) {
  StoredMapping broken;
  broken.trigger = "bad";
  shared_->lock()->lookup.assign({broken});
  type("bad");
  EXPECT_EQ(pending(), std::nullopt);
}

}  // namespace
}  // namespace brevora
