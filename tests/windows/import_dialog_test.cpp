// The Import Triggers window's decisions, without a window: its lines, what
// its buttons record and the size it asks for in each mode.
#include "import_dialog.h"

#include <gtest/gtest.h>

namespace brevora {
namespace {

TEST(ImportDialogLines, NameTheCountsOfTheFileAndTheDatabase) {
  struct Case {
    size_t to_import, existing;
    const char *to_import_line, *existing_line, *clear_all, *into_existing;
  };
  // The two counts differ in each case, so swapping them would show in the lines. The second case
  // also fixes the wording for one and zero: "trigger(s)" does not change with the number, and a
  // count of zero is still written out.
  const Case cases[] = {
      {3, 10, "Triggers to import: 3", "Existing triggers: 10",
       "Clear all existing triggers and import 3 new trigger(s)",
       "Import into existing triggers (10 existing + 3 new)"},
      {1, 0, "Triggers to import: 1", "Existing triggers: 0", "Clear all existing triggers and import 1 new trigger(s)",
       "Import into existing triggers (0 existing + 1 new)"},
  };
  for (const Case& c : cases) {
    auto shared = make_import_dialog_state(c.to_import, c.existing);
    const ImportDialogState& state = shared->state;
    EXPECT_EQ(triggers_to_import_line(state), c.to_import_line);
    EXPECT_EQ(existing_triggers_line(state), c.existing_line);
    EXPECT_EQ(clear_all_mode_label(state), c.clear_all);
    EXPECT_EQ(import_into_mode_label(state), c.into_existing);
  }
}

TEST(ImportDialogState, OpensUndecidedWithClearAllAndReplace) {
  auto shared = make_import_dialog_state(3, 10);
  // The mode and the duplicate policy hold usable values from the start, so they cannot tell
  // whether the user has decided; only the result leaving kImportDialogOpen does that.
  EXPECT_EQ(shared->state.result, kImportDialogOpen);
  EXPECT_EQ(shared->state.mode, kImportClearAll);
  EXPECT_EQ(shared->state.duplicates, kDuplicatesReplace);
  EXPECT_FALSE(import_dialog_finished(shared->state));
}

TEST(ImportDialogButtons, ImportCopiesModeAndPolicyTogether) {
  struct Case {
    // The first two are the choices made before the press, the last two what the press has to
    // record.
    uint8_t mode, duplicates, result, confirmed;
  };
  const Case cases[] = {
      {kImportClearAll, kDuplicatesReplace, kImportClearAll, kDuplicatesReplace},  // the defaults
      {kImportIntoExisting, kDuplicatesSkip, kImportIntoExisting, kDuplicatesSkip},
      {kImportIntoExisting, kDuplicatesReplace, kImportIntoExisting, kDuplicatesReplace},
      // A policy picked in the other mode is carried along, unused.
      {kImportClearAll, kDuplicatesSkip, kImportClearAll, kDuplicatesSkip},
  };
  for (const Case& c : cases) {
    // A new state for each case, so a result left by an earlier press cannot pass for this one's.
    ImportDialogState state;
    state.mode = c.mode;
    state.duplicates = c.duplicates;
    press_import(state);
    EXPECT_EQ(state.result, c.result);
    EXPECT_EQ(state.confirmed_duplicates, c.confirmed);
    EXPECT_TRUE(import_dialog_finished(state));
  }
}

TEST(ImportDialogButtons, CancelRecordsCancelledWhateverWasChosen) {
  ImportDialogState state;
  // Both choices differ from those the window opens with, so a cancel that copied the mode, as
  // press_import does, would be noticed.
  state.mode = kImportIntoExisting;
  state.duplicates = kDuplicatesSkip;
  press_cancel(state);
  EXPECT_EQ(state.result, kImportCancelled);
  EXPECT_TRUE(import_dialog_finished(state));
}

TEST(ImportDialogWindow, GrowsForTheDuplicateChoiceWithinItsLimits) {
  EXPECT_EQ(import_dialog_size(kImportClearAll).x, 450);
  EXPECT_EQ(import_dialog_size(kImportClearAll).y, 350);
  EXPECT_EQ(import_dialog_size(kImportIntoExisting).x, 450);
  // The duplicate choice takes 460 - 350 = 110 more in height; the width stays the same.
  EXPECT_EQ(import_dialog_size(kImportIntoExisting).y, 460);

  WindowOptions options = import_dialog_window_options();
  EXPECT_EQ(options.title, "Import Triggers");
  EXPECT_EQ(options.inner_size.x, 450);
  EXPECT_EQ(options.inner_size.y, 350);
  // An assertion that stops the test, because both optionals are dereferenced below.
  ASSERT_TRUE(options.min_inner_size && options.max_inner_size);
  EXPECT_EQ(options.min_inner_size->x, 450);
  EXPECT_EQ(options.min_inner_size->y, 350);
  // With the minimum and maximum width equal, a resizable window can still change only in height,
  // between 350 and 500.
  EXPECT_EQ(options.max_inner_size->x, 450);
  EXPECT_EQ(options.max_inner_size->y, 500);
  EXPECT_TRUE(options.resizable);
  EXPECT_TRUE(options.centered);
  EXPECT_FALSE(options.position);
  // Ties the two functions together: a height changed in import_dialog_size without its
  // counterpart in the options would ask for a size outside the window's own limits.
  for (uint8_t mode : {kImportClearAll, kImportIntoExisting}) {
    EXPECT_GE(import_dialog_size(mode).y, options.min_inner_size->y);
    EXPECT_LE(import_dialog_size(mode).y, options.max_inner_size->y);
  }
}

}  // namespace
}  // namespace brevora
