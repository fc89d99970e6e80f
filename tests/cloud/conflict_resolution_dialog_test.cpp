/*
 * Drives the conflict dialog without drawing it: a dialog is a plain value built from a list of
 * conflicts, and each simulated frame applies one action to it and then copies new choices to the
 * conflict queue. The tests read the outcome back from that queue, which is shared by the whole
 * process and therefore cleared around each test. The remaining tests check the labels and the
 * shortened JSON preview as pure functions of their input.
 */
#include "conflict_resolution_dialog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "conflict_queue.h"
#include "text.h"

namespace brevora {
namespace {

// Both sides get different texts. The type matters because it decides whether keeping both is
// offered.
SyncConflict conflict(const std::string& trigger, std::string type = "mapping") {
  SyncConflict c;
  c.conflict_type = std::move(type);
  c.trigger = trigger;
  c.local.data = {{"trigger", trigger}, {"replacement_plaintext", "local " + trigger}};
  c.cloud.data = {{"trigger", trigger}, {"replacement_plaintext", "cloud " + trigger}};
  return c;
}

// Keeps the order of the queue, so a test that does not care about order sorts the result first.
std::vector<std::pair<std::string, int>> queued_decisions() {
  std::vector<std::pair<std::string, int>> out;
  for (const ConflictDecision& d : ConflictQueue::instance().decisions()) out.emplace_back(d.trigger, d.choice);
  return out;
}

class ConflictDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_conflict_queue(); }
  void TearDown() override { clear_conflict_queue(); }

  // One frame's reaction followed by the frame's copy to the queue.
  static void frame(ConflictResolutionDialog& dialog, ConflictAction action) {
    // The order matters: a choice has to be in the dialog before the copy step can pass it on in
    // the same frame.
    apply_conflict_action(dialog, action);
    record_conflict_choices(dialog);
  }
};

TEST_F(ConflictDialogTest, OpensOnTheFirstConflictWithoutChoices) {
  ConflictResolutionDialog dialog = new_conflict_resolution_dialog({conflict("a"), conflict("b")});
  EXPECT_EQ(dialog.conflicts.size(), 2u);
  EXPECT_TRUE(dialog.choices.empty());
  EXPECT_EQ(dialog.index, 0u);
  EXPECT_FALSE(dialog.done);
  EXPECT_FALSE(conflict_dialog_finished(dialog));
  // An empty list closes in the first frame.
  EXPECT_TRUE(conflict_dialog_finished(new_conflict_resolution_dialog({})));
}

TEST_F(ConflictDialogTest, ChoicesThenCancelLeaveOneDecisionPerDecidedTriggerAndNothingForTheRest) {
  ConflictResolutionDialog dialog = new_conflict_resolution_dialog({conflict("a"), conflict("b"), conflict("c")});
  frame(dialog, ConflictAction::UseCloud);
  EXPECT_EQ(dialog.index, 1u);
  frame(dialog, ConflictAction::UseLocal);
  EXPECT_FALSE(conflict_dialog_finished(dialog));
  frame(dialog, ConflictAction::Cancel);
  EXPECT_TRUE(dialog.done);
  // Cancelling closes the dialog without moving on, so the index still points at "c", the conflict
  // left undecided. The two earlier choices are already in the queue and stay there.
  EXPECT_EQ(dialog.index, 2u);
  auto decisions = queued_decisions();
  std::sort(decisions.begin(), decisions.end());
  EXPECT_EQ(decisions, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 0}}));
  EXPECT_FALSE(decision_for("c").has_value());
}

TEST_F(ConflictDialogTest, EveryChoiceMapsToItsValueAndTheLastDecisionCloses) {
  struct Case {
    ConflictAction action;
    int choice;
  };
  const Case cases[] = {{ConflictAction::UseLocal, 0}, {ConflictAction::UseCloud, 1}, {ConflictAction::KeepBoth, 2}};
  for (const Case& c : cases) {
    // Without this, the decisions of the previous round would still be there and could satisfy the
    // checks on t5.
    clear_conflict_queue();
    std::vector<SyncConflict> five;
    for (int i = 1; i <= 5; ++i) five.push_back(conflict("t" + std::to_string(i)));
    ConflictResolutionDialog dialog = new_conflict_resolution_dialog(five);
    // Four choices bring the index to 4, which the heading shows as 5 because it counts from one.
    for (int i = 0; i < 4; ++i) frame(dialog, ConflictAction::UseLocal);
    EXPECT_EQ(conflict_heading(dialog.index, dialog.conflicts.size()), "Conflict 5 of 5");
    frame(dialog, c.action);
    EXPECT_TRUE(dialog.done);
    EXPECT_TRUE(conflict_dialog_finished(dialog));
    EXPECT_EQ(decision_for("t5"), std::optional<uint8_t>(static_cast<uint8_t>(c.choice)));
    EXPECT_EQ(queued_decisions().size(), 5u);
    // Nothing happens once done.
    frame(dialog, ConflictAction::UseCloud);
    // The index now equals the number of conflicts, one past the last. A further action must
    // neither move it nor change the decision for t5.
    EXPECT_EQ(dialog.index, 5u);
    EXPECT_EQ(decision_for("t5"), std::optional<uint8_t>(static_cast<uint8_t>(c.choice)));
  }
}

TEST_F(ConflictDialogTest, AnEarlierDecisionForTheTriggerIsReplacedNotDuplicated) {
  // The unrelated decision shows that only the entry with the same trigger is replaced.
  record_decision("other", 1);
  record_decision("a", 0);
  ConflictResolutionDialog dialog = new_conflict_resolution_dialog({conflict("a")});
  frame(dialog, ConflictAction::KeepBoth);
  EXPECT_EQ(queued_decisions(), (std::vector<std::pair<std::string, int>>{{"other", 1}, {"a", 2}}));
}

TEST_F(ConflictDialogTest, ADecisionTheSyncCarriedOutIsNotWrittenAgainByLaterFrames) {
  ConflictResolutionDialog dialog = new_conflict_resolution_dialog({conflict("a"), conflict("b")});
  frame(dialog, ConflictAction::UseCloud);
  // A sync running meanwhile applies the decision and drops it.
  forget_decision("a");
  // Idle frames run the copy step too. The dialog has to know which choices it has already passed
  // on, or it would bring the dropped decision for "a" back to life.
  frame(dialog, ConflictAction::None);
  frame(dialog, ConflictAction::None);
  EXPECT_FALSE(decision_for("a").has_value());
  // The next decision still goes through.
  frame(dialog, ConflictAction::UseLocal);
  EXPECT_EQ(queued_decisions(), (std::vector<std::pair<std::string, int>>{{"b", 0}}));
}

TEST_F(ConflictDialogTest, KeepBothIsOfferedForTriggerConflictsOnly) {
  EXPECT_TRUE(offers_keep_both(conflict("a")));
  ConflictResolutionDialog dialog = new_conflict_resolution_dialog({conflict("a", "settings")});
  EXPECT_FALSE(offers_keep_both(dialog.conflicts[0]));
  // A "Keep Both" that the panel does not show cannot be chosen.
  frame(dialog, ConflictAction::KeepBoth);
  // An unavailable action is ignored completely: the dialog stays on the same conflict and accepts
  // a valid choice next.
  EXPECT_EQ(dialog.index, 0u);
  EXPECT_TRUE(queued_decisions().empty());
  frame(dialog, ConflictAction::UseCloud);
  EXPECT_EQ(decision_for("a"), std::optional<uint8_t>(1));
}

TEST_F(ConflictDialogTest, LabelsShowTheTriggerTypeAndUtcTimesWithoutFraction) {
  EXPECT_EQ(conflict_heading(0, 3), "Conflict 1 of 3");
  EXPECT_EQ(conflict_document_label(conflict("omw")), "Document: omw (mapping)");
  struct Case {
    CloudTime time;
    const char* label;
  };
  // The fraction is cut, not rounded: 999'999'999 ns after midnight still shows 00:00:00.
  const Case cases[] = {
      {{0, 0}, "Updated: 1970-01-01 00:00:00"},
      {{1'767'225'600, 999'999'999}, "Updated: 2026-01-01 00:00:00"},
      {{1'740'837'909, 120'000'000}, "Updated: 2025-03-01 14:05:09"},
  };
  for (const Case& c : cases) EXPECT_EQ(conflict_time_label(c.time), c.label);
}

// Data whose indented printing is exactly `size` bytes long.
nlohmann::json data_printing_to(size_t size) {
  nlohmann::json data = {{"is_sensitive", false},
                         {"replacement_format", 0},
                         {"replacement_plaintext", ""},
                         {"replacement_encrypted", ""},
                         {"trigger", "x"}};
  const size_t base = data.dump(2).size();
  // Each ASCII letter adds one byte to the printed text. The empty form prints 134 bytes, so a
  // size of 200 takes 66 letters. The size must not be below that base, or the unsigned
  // subtraction would wrap around.
  data["replacement_plaintext"] = std::string(size - base, 'r');
  return data;
}

TEST_F(ConflictDialogTest, PreviewIsIndentedSortedJsonCutAfter200Bytes) {
  const nlohmann::json small = {{"trigger", "a"}, {"is_sensitive", true}};
  EXPECT_EQ(conflict_preview(small).text, "{\n  \"is_sensitive\": true,\n  \"trigger\": \"a\"\n}");
  EXPECT_FALSE(conflict_preview(small).cut);

  // 200 bytes are still shown whole; the cut starts at 201.
  const nlohmann::json exact = data_printing_to(200);
  ASSERT_EQ(exact.dump(2).size(), 200u);
  EXPECT_EQ(conflict_preview(exact).text, exact.dump(2));
  EXPECT_FALSE(conflict_preview(exact).cut);

  const nlohmann::json over = data_printing_to(201);
  ConflictPreview cut = conflict_preview(over);
  EXPECT_TRUE(cut.cut);
  EXPECT_EQ(cut.text, over.dump(2).substr(0, 200));
}

TEST_F(ConflictDialogTest, PreviewCutNeverSplitsACharacter) {
  // Two-byte characters placed so that byte 200 falls inside one of them.
  for (size_t shift = 0; shift < 3; ++shift) {
    // The text starts at byte 30 of the printed form, followed by the shift and then by two-byte
    // characters. With a shift of 1, the limit of 200 falls in the middle of a character and the
    // preview ends at 199; with 0 or 2 it falls between two and the full 200 remain.
    nlohmann::json data = {{"replacement_plaintext", std::string(shift, 'x')}, {"trigger", "t"}};
    const size_t base = data.dump(2).size();
    std::string text(shift, 'x');
    while (base - shift + text.size() < 260) text += "\xC3\xA9";
    data["replacement_plaintext"] = text;
    const std::string printed = data.dump(2);
    ConflictPreview preview = conflict_preview(data);
    EXPECT_TRUE(preview.cut);
    EXPECT_TRUE(is_valid_utf8(preview.text)) << shift;
    EXPECT_GE(preview.text.size(), 199u);
    EXPECT_LE(preview.text.size(), 200u);
    // The preview is an exact prefix of the printed text, with no mark added for the cut.
    EXPECT_EQ(printed.compare(0, preview.text.size(), preview.text), 0);
  }
}

TEST_F(ConflictDialogTest, PreviewOfBytesThatAreNotUtf8DoesNotFail) {
  // A lone 0xFF is never valid UTF-8, and dump() throws on it by default, so the preview needs a
  // way of printing that replaces or drops such bytes.
  const nlohmann::json data = {{"trigger", std::string("bad\xFF")}};
  ConflictPreview preview = conflict_preview(data);
  EXPECT_TRUE(is_valid_utf8(preview.text));
  EXPECT_NE(preview.text.find("bad"), std::string::npos);
}

}  // namespace
}  // namespace brevora
