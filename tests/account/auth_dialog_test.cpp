// The sign-in window's logic without a window: the wait's time-out and
// polls against the real hand-over files and the stored sign-in, driven by
// a clock the test moves; the titles, the size rule and the spinner's arc.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "auth.h"
#include "browser_sign_in.h"
#include "auth_dialog.h"
#include "clock.h"
#include "database.h"
#include "deep_link.h"
#include "own_temp_folder.h"
#include "single_instance.h"
#include "win32.h"

// The hand-over files have fixed names; single_instance_test writes one too.
USE_OWN_TEMP_FOLDER("auth_dialog_test");

using namespace brevora;
using namespace std::chrono_literals;

namespace {

// Runs a sign-in dialog frame by frame and checks the state each frame leaves. The SignInWait
// fixture clears the hand-over files and the stored token, records a pending sign-in and sets up a
// waiting dialog whose clock reads now_. A test puts a file or token in place, then calls
// frame_at, which moves now_ and runs one waiting step against a window that merely records calls.
// The SignInWindow tests need no fixture and call the title, height and spinner functions
// directly.
class RecordingWindow final : public AuthDialogWindow {
 public:
  void bring_to_front() override { ++raised; }
  void set_title(std::string_view title) override { titles.emplace_back(title); }
  void request_repaint() override { ++repaints; }

  int raised = 0;
  int repaints = 0;
  std::vector<std::string> titles;
};

// The stream is a temporary, so the file is complete and closed when the statement ends, before
// the next frame looks for it.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::filesystem::path error_file() { return temp_folder() / kAuthErrorFileName; }
std::filesystem::path link_file() { return deep_link_handover_path(); }

class SignInWait : public ::testing::Test {
 protected:
  // The table test also calls this by hand before each row, so it has to rebuild whatever an
  // earlier attempt may have changed and not count on a new fixture.
  void SetUp() override {
    clear_deep_link_files();
    {
      // The inner block releases the database before the sign-in is recorded.
      auto db = get_database().lock();
      ASSERT_TRUE(delete_auth_token(*db));
    }
    // Without this record a waiting link is refused instead of read, as
    // ALinkWithoutAPendingSignInIsRefused shows.
    record_sign_in_started();
    dialog_ = AuthDialog{};
    window_ = RecordingWindow{};
    dialog_.hardware_id = "hw-1";
    dialog_.version = "1.0.72";
    // The lambda reads now_ at each call, so moving now_ is enough to move the dialog's time.
    dialog_.clock = [this] { return now_; };
    dialog_.status = AuthDialogStatus::SigningIn;
    dialog_.waiting = true;
    dialog_.started_at = start_;
  }
  void TearDown() override {
    clear_deep_link_files();
    clear_pending_sign_in();
    auto db = get_database().lock();
    (void)delete_auth_token(*db);
  }

  // One frame at `elapsed` since the attempt began.
  void frame_at(std::chrono::milliseconds elapsed) {
    now_ = start_ + elapsed;
    auth_dialog_waiting_step(dialog_, window_);
  }

  void expect_ended_with(const std::string& error) {
    EXPECT_EQ(dialog_.error.value_or("<none>"), error);
    EXPECT_EQ(dialog_.status, AuthDialogStatus::Idle);
    EXPECT_FALSE(dialog_.waiting);
    EXPECT_FALSE(dialog_.started_at);
    EXPECT_FALSE(dialog_.last_poll_at);
  }

  // Must stay declared before now_, which is initialised from it. Tests use only offsets from this
  // point.
  const AuthDialogTime start_ = AuthDialogTime(std::chrono::hours(1000));
  AuthDialogTime now_ = start_;
  AuthDialog dialog_;
  RecordingWindow window_;
};

// The limit is exclusive: at 120,000 ms the dialog still waits, one millisecond later it gives up.
TEST_F(SignInWait, TimesOutOnlyAfter120Seconds) {
  frame_at(120'000ms);
  EXPECT_TRUE(dialog_.waiting);
  EXPECT_EQ(dialog_.status, AuthDialogStatus::SigningIn);

  frame_at(120'001ms);
  expect_ended_with("Authentication timed out. Please try again.");
  // The comparison with a one-element list also proves that the title was set just once over both
  // frames.
  EXPECT_EQ(window_.titles, std::vector<std::string>{kSignInTitle});
  EXPECT_FALSE(is_sign_in_pending()) << "a link after the time-out belongs to no sign-in";

  // Ended: later frames do nothing, even with a link waiting.
  write_file(link_file(), "brev://auth?token=late");
  frame_at(125'000ms);
  EXPECT_FALSE(dialog_.pending_tokens);
  // The file still being there shows that the step did not even read it once the wait was over.
  EXPECT_TRUE(std::filesystem::exists(link_file()));
}

TEST_F(SignInWait, ComesBackInFrontOnceAboutASecondIn) {
  struct Case {
    std::chrono::milliseconds at;
    int raised;
  };
  // The raise depends on the time since the start, strictly between 1000 and 1100 ms: frames at
  // 1050 and 1099 raise the window, those at 1000 and 1100 do not.
  for (const Case& c :
       {Case{999ms, 0}, Case{1000ms, 0}, Case{1050ms, 1}, Case{1099ms, 1}, Case{1100ms, 0}, Case{5000ms, 0}}) {
    window_.raised = 0;
    frame_at(c.at);
    EXPECT_EQ(window_.raised, c.raised) << c.at.count() << " ms";
  }
}

TEST_F(SignInWait, PollsTheFilesAtMostEveryHalfSecond) {
  // This poll starts the half-second interval. At 600 ms exactly 500 ms have passed, which is not
  // yet more than the interval, so the next poll comes at 601 ms.
  frame_at(100ms);  // first poll: nothing there
  write_file(link_file(), "brev://auth?token=id-1&refresh_token=rt-1");
  frame_at(600ms);  // exactly 0.5 s later: not yet
  EXPECT_FALSE(dialog_.pending_tokens);
  EXPECT_TRUE(std::filesystem::exists(link_file()));

  frame_at(601ms);
  ASSERT_TRUE(dialog_.pending_tokens);
  EXPECT_EQ(*dialog_.pending_tokens, std::pair(std::string("id-1"), std::string("rt-1")));
  EXPECT_FALSE(std::filesystem::exists(link_file())) << "a link is read once";
  EXPECT_TRUE(dialog_.waiting) << "the pair is processed at the next frame";
  // The pair is handled in a later frame, so the step has to ask for one.
  EXPECT_GT(window_.repaints, 0);
}

TEST_F(SignInWait, WhatTheLinkAndErrorFilesEndIn) {
  struct Case {
    const char* error_text;  // nullptr: no error file
    const char* link;        // nullptr: no link file
    const char* error;       // nullptr: still waiting
    bool tokens_taken;
  };
  const Case cases[] = {
      {nullptr, "https://example.com/?token=x", nullptr, false},
      {"Authentication failed: Token refused", nullptr, "Authentication failed: Token refused", false},
      {nullptr, "brev://auth?error_code=access_denied&error_message=Access+denied%21", "Access denied!", false},
      {nullptr, "brev://auth?error_code=x", "Authentication failed", false},
      {nullptr, "brev://login?token=x", "Failed to parse authentication URL: Invalid URL host: expected 'auth'", false},
      {nullptr, "brev://auth?refresh_token=x",
       "Failed to parse authentication URL: Missing 'token' parameter in auth URL", false},
      // Both at once: the error ends the attempt, the tokens are still taken.
      {"Earlier failure", "brev://auth?token=id-2", "Earlier failure", true},
  };
  for (const Case& c : cases) {
    // Every row names a link or an error text, so the trace never gets a null pointer.
    SCOPED_TRACE(c.link ? c.link : c.error_text);
    SetUp();
    if (c.error_text) write_file(error_file(), c.error_text);
    if (c.link) write_file(link_file(), c.link);

    // SetUp made a new dialog without a last poll, so this frame polls at once although the
    // previous row ended at the same clock time.
    frame_at(200ms);

    // Both files are consumed in every row, even the first, where the foreign link is dropped and
    // the wait goes on.
    EXPECT_FALSE(std::filesystem::exists(link_file()));
    EXPECT_FALSE(std::filesystem::exists(error_file()));
    if (c.error) {
      expect_ended_with(c.error);
    } else {
      EXPECT_TRUE(dialog_.waiting);
      EXPECT_FALSE(dialog_.error);
    }
    EXPECT_EQ(dialog_.pending_tokens.has_value(), c.tokens_taken);
    // An attempt that ended with nothing left to process takes no later link.
    EXPECT_EQ(is_sign_in_pending(), !c.error || c.tokens_taken);
  }
}

TEST_F(SignInWait, ALinkWithoutAPendingSignInIsRefused) {
  clear_pending_sign_in();
  write_file(link_file(), "brev://auth?token=forged");
  frame_at(200ms);
  EXPECT_FALSE(dialog_.pending_tokens);
  ASSERT_TRUE(dialog_.error);
  // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
  EXPECT_EQ(dialog_.error->rfind("Sign-in link refused", 0), 0u) << *dialog_.error;
}

TEST_F(SignInWait, AStoredUnexpiredSignInEndsTheWait) {
  AuthToken token;
  token.id_token = "id";
  token.email = "someone@example.com";
  token.uid = "uid-9";
  token.hardware_id = "hw-1";
  token.created_at = unix_now();
  // Expiry is built from unix_now(), not from the test's now_, which only decides when the dialog
  // polls.
  token.expires_at = unix_now() - 10;  // expired: not a sign-in
  {
    auto db = get_database().lock();
    ASSERT_TRUE(store_auth_token(*db, token));
  }
  frame_at(100ms);
  EXPECT_TRUE(dialog_.waiting);

  token.expires_at = unix_now() + 3600;
  {
    auto db = get_database().lock();
    ASSERT_TRUE(store_auth_token(*db, token));
  }
  // 600 ms after the poll at 100 ms, so the store is looked at again and the renewed token is
  // found.
  frame_at(700ms);
  EXPECT_EQ(dialog_.status, AuthDialogStatus::SignedIn);
  EXPECT_EQ(dialog_.email, "someone@example.com");
  EXPECT_EQ(dialog_.uid, "uid-9");
  EXPECT_FALSE(dialog_.waiting);
  EXPECT_TRUE(dialog_.had_token);
  // The success time comes from the dialog's own clock, the one frame_at moves.
  EXPECT_EQ(dialog_.succeeded_at, now_);
}

TEST_F(SignInWait, CancelKeepsTheErrorAndRefusesALateLink) {
  // Cancelling sets no error of its own; one already shown must survive it.
  dialog_.error = "Earlier failure";
  cancel_sign_in(dialog_, window_);
  expect_ended_with("Earlier failure");
  EXPECT_EQ(window_.titles, std::vector<std::string>{kSignInTitle});
  EXPECT_FALSE(is_sign_in_pending());
}

TEST(SignInWindow, TitlesFollowTheStatus) {
  EXPECT_EQ(auth_dialog_title(AuthDialogStatus::Idle), "Sign In to Brevora");
  EXPECT_EQ(auth_dialog_title(AuthDialogStatus::SigningIn), "Signing into Brevora");
  EXPECT_EQ(auth_dialog_title(AuthDialogStatus::SignedIn), "Signed into Brevora");
}

TEST(SignInWindow, HeightGrowsWithTheErrorText) {
  struct Case {
    AuthDialogStatus status;
    size_t error_bytes;  // 0: no error
    float height;
  };
  // The heights fit a base of 240 when Idle and 280 otherwise, plus, with an error, 70 and 20 for
  // each started 50 bytes. For 120 bytes that is three steps: 240 + 70 + 60 = 370, or 410 while
  // signing in. For 251 bytes it is six steps: 240 + 70 + 120 = 430.
  for (const Case& c : {Case{AuthDialogStatus::Idle, 0, 240}, Case{AuthDialogStatus::SigningIn, 0, 280},
                        Case{AuthDialogStatus::SignedIn, 0, 280}, Case{AuthDialogStatus::Idle, 1, 330},
                        Case{AuthDialogStatus::Idle, 50, 330}, Case{AuthDialogStatus::Idle, 120, 370},
                        Case{AuthDialogStatus::Idle, 251, 430}, Case{AuthDialogStatus::SigningIn, 120, 410}}) {
    AuthDialog dialog;
    dialog.status = c.status;
    if (c.error_bytes) dialog.error = std::string(c.error_bytes, 'x');
    EXPECT_EQ(auth_dialog_target_height(dialog), c.height) << c.error_bytes << " bytes";
  }
}

TEST(SignInWindow, SpinnerArcTurnsAndFades) {
  const ImVec2 centre(100, 50);
  auto close_to = [](ImVec2 a, ImVec2 b) { return std::fabs(a.x - b.x) < 1e-3 && std::fabs(a.y - b.y) < 1e-3; };
  // At time zero the arc starts to the right of the centre at radius 12.8. Point 32 lies 1.5 pi
  // further on and point 16 halfway there; y grows downwards on screen, so rising angles turn
  // clockwise.
  auto at_start = spinner_arc_points(centre, 0.0);
  EXPECT_TRUE(close_to(at_start[0], ImVec2(112.8f, 50)));
  // Three quarters of a turn clockwise on screen ends straight above.
  EXPECT_TRUE(close_to(at_start[32], ImVec2(100, 37.2f)));
  EXPECT_TRUE(close_to(
      at_start[16], ImVec2(100 + 12.8f * std::cos(0.75f * 3.14159265f), 50 + 12.8f * std::sin(0.75f * 3.14159265f))));
  // Two radians a second, wrapping at a whole turn.
  auto later = spinner_arc_points(centre, 3.14159265358979 + 0.25);
  // Twice (pi + 0.25) is 2 pi + 0.5, which leaves an angle of 0.5 after the whole turn.
  EXPECT_TRUE(close_to(later[0], ImVec2(100 + 12.8f * std::cos(0.5f), 50 + 12.8f * std::sin(0.5f))));

  EXPECT_EQ(spinner_segment_alpha(0), 255);
  EXPECT_EQ(spinner_segment_alpha(16), 168);  // (1 - 0.7 * 16 / 33) * 255 = 168.45, truncated
  // (1 - 0.7 * 31 / 33) * 255 = 87.3, truncated, so the tail stays faintly visible.
  EXPECT_EQ(spinner_segment_alpha(31), 87);
}

}  // namespace
