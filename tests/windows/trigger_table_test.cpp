/*
 * Exercises the trigger table's data and layout arithmetic without drawing. Deleting, adding and
 * saving go through two steps: the click or submit puts a request into TableRequests, and apply()
 * carries it out. Rows are addressed by key, which stays with a row while sorting and deleting
 * change its position. The layout tests pass in a measuring function with fixed proportions, so
 * heights can be worked out by hand, and they hold RowHeightCache against row_heights(), which
 * measures everything afresh.
 */
#include "trigger_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace brevora {
namespace {

// The id and the height stay unset, so the row counts as never stored and not yet laid out.
TriggerRow row(std::string trigger, std::string replacement = "text", bool sensitive = false) {
  TriggerRow r;
  r.trigger = std::move(trigger);
  r.replacement = std::move(replacement);
  r.is_sensitive = sensitive;
  return r;
}

std::vector<std::string> triggers(const TriggerTable& table) {
  std::vector<std::string> out;
  for (const TriggerRow& r : table.rows) out.push_back(r.trigger);
  return out;
}

TriggerTable table_of(std::initializer_list<const char*> names) {
  TriggerTable table;
  // The replacement is derived from the name, so a test can tell from a form's text which row it
  // was filled from.
  for (const char* name : names) table.append(row(name, std::string("for ") + name));
  sort_rows(table.rows);
  return table;
}

uint64_t key_of(const TriggerTable& table, std::string_view trigger) {
  for (const TriggerRow& r : table.rows)
    if (r.trigger == trigger) return r.key;
  // An ASSERT cannot be used in a function that returns a value. This marks the test as failed and
  // lets it run on with 0 as a filler.
  ADD_FAILURE() << "no row " << trigger;
  return 0;
}

TEST(TriggerRows, SortByBytesCapitalsFirstPrefixFirstAndStable) {
  // By bytes "B" (0x42) comes before "a" (0x61), and the accented word comes last because its
  // first byte, 0xC3, is above every ASCII letter.
  TriggerTable table = table_of({"b", "B", "ab", "a", "\xC3\xA9t\xC3\xA9", "zz"});
  EXPECT_EQ(triggers(table), (std::vector<std::string>{"B", "a", "ab", "b", "zz", "\xC3\xA9t\xC3\xA9"}));

  // Equal triggers (an edit may produce them) keep their order.
  TriggerTable twins;
  twins.append(row("same", "first"));
  twins.append(row("same", "second"));
  twins.append(row("aaa"));
  sort_rows(twins.rows);
  EXPECT_EQ(twins.rows[1].replacement, "first");
  EXPECT_EQ(twins.rows[2].replacement, "second");
}

TEST(TriggerRows, LineCountsIgnoreAFinalBreakAndStopAtFifteen) {
  // A final break opens no further line, so "\n" is one line and "\n\n" two, and empty text still
  // counts as one. Forty breaks followed by a letter would be 41 lines and are held at 15.
  const std::pair<std::string, int> cases[] = {
      {"", 1}, {"one", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"\n", 1}, {"\n\n", 2}, {std::string(40, '\n') + "x", 15},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(count_lines(text), lines) << text;
}

TEST(TriggerForms, ValidationMessagesInOrder) {
  // The trigger is judged before the replacement, so the first case, where both are empty, names
  // the trigger. Surrounding spaces do not count, which leaves one character of " a ", and a
  // replacement made up of white space is treated as missing.
  const std::tuple<std::string, std::string, std::optional<std::string>> cases[] = {
      {"", "", "Enter a trigger"},
      {"   ", "x", "Enter a trigger"},
      {"a", "x", "Trigger must be more than 1 character"},
      {"\xC3\xA9", "x", "Trigger must be more than 1 character"},  // one character, two bytes
      {" a ", "x", "Trigger must be more than 1 character"},
      {"ab", " \n\t\n ", "Enter a replacement"},
      {"ab", "", "Enter a replacement"},
      {"  ab  ", "x", std::nullopt},
      {"\xC3\xA9\xC3\xA9", "x", std::nullopt},
  };
  for (const auto& [trigger, replacement, message] : cases)
    EXPECT_EQ(form_problem(trigger, replacement), message) << "'" << trigger << "'";
}

TEST(TriggerForms, AddRequestCarriesTheTextsAsTypedAndInvalidFormsAskNothing) {
  TriggerTable table;
  table.open_add_form();
  ASSERT_TRUE(table.adding);
  table.new_trigger = "a";
  table.new_replacement = "x";
  // The same list serves both attempts: the refused form leaves it empty, so the single entry
  // later on can only come from the valid one.
  TableRequests requests;
  table.submit_add_form(requests);
  EXPECT_TRUE(requests.adds.empty());

  table.new_trigger = "  ab  ";
  table.new_replacement = " hello ";
  table.new_is_sensitive = true;
  table.submit_add_form(requests);
  ASSERT_EQ(requests.adds.size(), 1u);
  // Trimming serves the validation only; the request keeps the spaces on both sides.
  EXPECT_EQ(requests.adds[0].trigger, "  ab  ");
  EXPECT_EQ(requests.adds[0].replacement, " hello ");
  EXPECT_TRUE(requests.adds[0].is_sensitive);
  EXPECT_EQ(requests.adds[0].replacement_type, 0);
  // The form stays open until the insert succeeds.
  EXPECT_TRUE(table.adding);

  // Cancelling also empties the fields, so the next add form does not open with an old draft.
  table.cancel_add_form();
  EXPECT_FALSE(table.adding);
  EXPECT_TRUE(table.new_trigger.empty());
  EXPECT_TRUE(table.new_replacement.empty());
  EXPECT_FALSE(table.new_is_sensitive);
}

TEST(TriggerForms, EditAndAddRefuseEachOtherButADoubleClickMovesTheEdit) {
  TriggerTable table = table_of({"alpha", "beta"});
  const uint64_t alpha = key_of(table, "alpha");
  const uint64_t beta = key_of(table, "beta");

  table.open_add_form();
  table.click_edit(alpha);
  EXPECT_FALSE(table.editing_row) << "Edit is refused while the add form is open";
  table.cancel_add_form();

  table.click_edit(alpha);
  ASSERT_EQ(table.editing_row, alpha);
  EXPECT_EQ(table.edit_trigger, "alpha");
  table.open_add_form();
  EXPECT_FALSE(table.adding) << "Add is refused while an edit form is open";
  // A plain click on another row's Edit is ignored while a form is open.
  table.click_edit(beta);
  EXPECT_EQ(table.editing_row, alpha);

  // Prepares values that would give away a form not filled from beta: a draft that must not be
  // carried over, and a flag that has to be read from the row.
  table.edit_replacement = "unsaved";
  table.rows[1].is_sensitive = true;
  TableRequests requests;
  // Unlike click_edit, a double click takes the request list, so the table is looked at only after
  // apply().
  table.double_click_row(beta, requests);
  table.apply(requests);
  EXPECT_EQ(table.editing_row, beta);
  EXPECT_EQ(table.edit_trigger, "beta");
  EXPECT_EQ(table.edit_replacement, "for beta");
  EXPECT_TRUE(table.edit_is_sensitive);

  table.cancel_edit_form();
  EXPECT_FALSE(table.editing_row);
  EXPECT_EQ(table.rows[1].replacement, "for beta");
}

// The edit form belongs to a row, not to a position: rows that come and go
// around it never hand it to a neighbour.
TEST(TriggerForms, TheEditFollowsItsRowThroughDeletesAndAdds) {
  TriggerTable table = table_of({"cat", "mouse", "zebra"});
  const uint64_t mouse = key_of(table, "mouse");
  table.click_edit(mouse);

  TableRequests deletion;
  table.click_delete(key_of(table, "cat"), deletion);
  table.apply(deletion);
  // Deleting "cat" moves "mouse" from position 1 to 0, and "ant" and "bee" then push it to 2. The
  // key held by the form stays the same throughout, and the position is looked up from it.
  ASSERT_EQ(table.editing_position(), 0u);
  EXPECT_EQ(table.rows[*table.editing_position()].trigger, "mouse");

  table.append(row("ant"));
  table.append(row("bee"));
  sort_rows(table.rows);
  ASSERT_EQ(table.editing_position(), 2u);

  table.edit_replacement = "squeak";
  TableRequests save;
  table.submit_edit_form(save);
  table.apply(save);
  EXPECT_EQ(triggers(table), (std::vector<std::string>{"ant", "bee", "mouse", "zebra"}));
  EXPECT_EQ(table.rows[2].replacement, "squeak");
  EXPECT_EQ(table.rows[3].replacement, "for zebra");
  EXPECT_FALSE(table.editing_row);
}

TEST(TriggerForms, DeletingTheEditedRowClosesTheFormAndRemembersStoredRows) {
  TriggerTable table = table_of({"one", "two", "three"});
  // Makes "one" and "two" look like rows loaded from the database. "three" has no id, so deleting
  // it leaves nothing behind to be removed there.
  for (TriggerRow& r : table.rows) {
    if (r.trigger == "three") continue;  // never stored
    r.id = r.trigger == "one" ? 1 : 2;
    r.stored_trigger = r.trigger == "one" ? "uno" : r.trigger;  // "one" renamed in the window
  }
  table.click_edit(key_of(table, "three"));
  TableRequests requests;
  table.click_delete(key_of(table, "three"), requests);
  table.click_delete(key_of(table, "one"), requests);
  table.apply(requests);
  EXPECT_EQ(triggers(table), (std::vector<std::string>{"two"}));
  EXPECT_FALSE(table.editing_row);
  EXPECT_FALSE(table.editing_position());
  // Only the stored row is remembered, and under "uno", because that is the name the database
  // still has for it.
  ASSERT_EQ(table.deleted.size(), 1u);
  EXPECT_EQ(table.deleted[0].id, 1);
  EXPECT_EQ(table.deleted[0].trigger, "uno");
}

TEST(TriggerForms, AChangeResetsTheFormatMarksTheRowAndResorts) {
  TriggerTable table = table_of({"bb", "cc"});
  // Set beforehand because an edit has to treat them differently: the format goes back to 0, while
  // the id must stay so that the row still refers to the same stored entry.
  table.rows[1].replacement_type = 3;
  table.rows[1].id = 42;
  table.click_edit(key_of(table, "cc"));
  table.edit_trigger = "aa";
  TableRequests requests;
  table.submit_edit_form(requests);
  table.apply(requests);
  // "cc" became "aa" and now sorts first, so from here on rows[0] is the edited row and rows[1]
  // the untouched "bb".
  ASSERT_EQ(triggers(table), (std::vector<std::string>{"aa", "bb"}));
  EXPECT_EQ(table.rows[0].replacement_type, 0);
  EXPECT_EQ(table.rows[0].id, 42);
  EXPECT_TRUE(table.rows[0].changed);
  EXPECT_FALSE(table.rows[1].changed);

  // Saving the form without touching anything does not count as a change.
  table.click_edit(key_of(table, "bb"));
  TableRequests untouched;
  table.submit_edit_form(untouched);
  table.apply(untouched);
  EXPECT_FALSE(table.rows[1].changed);

  // An invalid form asks for nothing.
  table.click_edit(key_of(table, "bb"));
  table.edit_trigger = "b";
  TableRequests refused;
  table.submit_edit_form(refused);
  EXPECT_TRUE(refused.changes.empty());
}

TEST(TriggerForms, KeptBytesSurviveARenameButNotANewReplacement) {
  TriggerTable table;
  // The row shows the marker as its text while kept_data holds the bytes behind it. As long as the
  // text stays the marker the bytes are kept; once a new text is typed they no longer belong to
  // the row.
  TriggerRow locked = row("secret", std::string(kDecryptionErrorMarker), true);
  locked.kept_data = std::vector<uint8_t>{1, 2, 3};
  table.append(locked);
  table.click_edit(table.rows[0].key);
  table.edit_trigger = "renamed";
  TableRequests rename;
  table.submit_edit_form(rename);
  table.apply(rename);
  EXPECT_EQ(table.rows[0].kept_data, (std::vector<uint8_t>{1, 2, 3}));

  table.click_edit(table.rows[0].key);
  table.edit_replacement = "typed anew";
  TableRequests retype;
  table.submit_edit_form(retype);
  table.apply(retype);
  EXPECT_FALSE(table.rows[0].kept_data);
}

TEST(TriggerTableLayout, RowHeights) {
  // A stand-in layout: 17 points per 10 characters of width-limited text.
  auto measure = [](std::string_view text, float width) {
    const float per_line = width / 10;
    return 17.0f * std::max(1.0f, std::ceil(static_cast<float>(text.size()) / per_line));
  };
  TriggerTable table;
  table.append(row("ab", "short"));
  table.append(row("cd", std::string(95, 'x')));  // 5 lines at 190 points -> 85 + 10
  std::vector<float> heights = row_heights(table, measure);
  // There is one entry more than there are rows: the first belongs to the space that grows with
  // the add form, and row i stands at i + 1. "short" needs 17 + 10 = 27 and is brought up to 30.
  EXPECT_EQ(heights, (std::vector<float>{30, 30, 95}));

  table.adding = true;
  table.new_replacement = "1\n2\n3";
  table.click_edit(table.rows[0].key);  // refused: the add form is open
  // The clicks never let both forms be open together, so the flag is switched off and on by hand
  // to have both heights in one result.
  table.adding = false;
  table.click_edit(table.rows[1].key);
  table.adding = true;
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "line\n";
  table.edit_replacement = twenty;
  heights = row_heights(table, measure);
  // An open form takes 20 per line of its replacement: three lines give 60, and twenty lines, held
  // at fifteen, give 300.
  EXPECT_EQ(heights, (std::vector<float>{60, 30, 300}));
}

// The editor lays each row's text out once per change of the table, not at
// every frame; what it gets is what row_heights gives at every step.
TEST(TriggerTableLayout, CachedHeightsEqualFreshOnesAndAreMeasuredOncePerChange) {
  int measured = 0;
  auto measure = [&measured](std::string_view text, float width) {
    ++measured;
    const float per_line = width / 10;
    return 17.0f * std::max(1.0f, std::ceil(static_cast<float>(text.size()) / per_line));
  };
  TriggerTable table;
  table.append(row("ab", "short"));
  table.append(row("cd", std::string(95, 'x')));
  table.append(row("ef", "middle"));
  RowHeightCache cache;
  auto check = [&](const char* step) {
    // The last argument stands for the font, and the same value each time keeps the cache in use.
    // The comparison measures through the same counter, so the counter is set back to 0 before a
    // call whose measurements matter.
    const std::vector<float> cached = cache.heights(table, measure, 14);
    EXPECT_EQ(cached, row_heights(table, measure)) << step;
  };

  check("first frame");
  measured = 0;
  (void)cache.heights(table, measure, 14);
  EXPECT_EQ(measured, 0) << "a frame with nothing changed lays out no text";

  table.click_edit(table.rows[1].key);
  table.edit_replacement = "1\n2\n3\n4";
  // A row normally costs two measurements, trigger and replacement. While its form is open the
  // height comes from the line count of the draft, which leaves one.
  measured = 0;
  (void)cache.heights(table, measure, 14);
  EXPECT_EQ(measured, 1) << "of the rows only the edited one is measured again (its trigger)";
  check("the edit form open");

  TableRequests save;
  table.edit_replacement = "now short";
  table.submit_edit_form(save);
  table.apply(save);
  check("the edit saved");

  TableRequests remove;
  table.click_delete(table.rows[0].key, remove);
  table.apply(remove);
  check("a row deleted");

  table.append(row("gh", std::string(40, 'y')));
  sort_rows(table.rows);
  // The form's fields are written directly, past the table's own methods, and the cached height
  // still has to follow them.
  table.adding = true;
  table.new_replacement = "a\nb";
  check("a row added, the add form open");
  EXPECT_EQ(cache.heights(table, measure, 20).size(), table.rows.size() + 1) << "another font lays out again";
}

// The editor's rows past its first page come in a page at a time, in order:
// they join behind the rows there without a sort, and what was measured of
// the rows before stays good.
TEST(TriggerRows, RowsAppendedInOrderJoinBehindAndAreToldApartFromOtherChanges) {
  TriggerTable table = table_of({"a", "c"});
  // The revision serves as a snapshot: only_appended_since() tells whether everything that
  // happened after it was rows joining at the end.
  const uint64_t before = table.revision;
  EXPECT_TRUE(table.only_appended_since(before)) << "nothing changed";
  std::vector<TriggerRow> page;
  // The page begins with a second "c". A trigger equal to the last row may still join behind it;
  // only a smaller one breaks the order.
  for (const char* name : {"c", "d", "e"}) page.push_back(row(name));
  table.append_in_order(std::move(page));
  // A vector that was moved from has unspecified contents, so it is cleared before it is filled
  // again.
  page.clear();
  page.push_back(row("f"));
  table.append_in_order(std::move(page));
  EXPECT_EQ(triggers(table), (std::vector<std::string>{"a", "c", "c", "d", "e", "f"}));
  EXPECT_TRUE(table.only_appended_since(before));
  std::vector<uint64_t> keys;
  for (const TriggerRow& r : table.rows) keys.push_back(r.key);
  // adjacent_find sees only neighbours, so the keys are sorted to bring equal ones together.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << "each row its own key";

  // Any other change ends that.
  TableRequests remove;
  table.click_delete(key_of(table, "d"), remove);
  table.apply(remove);
  EXPECT_FALSE(table.only_appended_since(before));
  // The deletion spoils the older snapshot for good, as the later check of before shows, while one
  // taken after it starts anew.
  const uint64_t after_delete = table.revision;
  page.clear();
  page.push_back(row("g"));
  table.append_in_order(std::move(page));
  EXPECT_TRUE(table.only_appended_since(after_delete));
  EXPECT_FALSE(table.only_appended_since(before));

  // Rows that do not come after the others are sorted in.
  page.clear();
  // "h" alone could join at the end, but "b" belongs between "a" and "c", so the table is sorted
  // and the older heights can no longer be matched by position.
  page.push_back(row("b"));
  page.push_back(row("h"));
  table.append_in_order(std::move(page));
  EXPECT_EQ(triggers(table), (std::vector<std::string>{"a", "b", "c", "c", "e", "f", "g", "h"}));
  EXPECT_FALSE(table.only_appended_since(after_delete));
}

// A row keeps its height as it moves and as rows join behind it: only new
// rows, changed ones and those without a height are laid out.
TEST(TriggerTableLayout, RowsAreLaidOutOnceAndRowsThatComeWithAHeightNotAtAll) {
  // Records the texts and not just their number, to show which row was laid out.
  std::vector<std::string> measured;
  auto measure = [&measured](std::string_view text, float width) {
    measured.emplace_back(text);
    const float per_line = width / 10;
    return 17.0f * std::max(1.0f, std::ceil(static_cast<float>(text.size()) / per_line));
  };
  TriggerTable table;
  table.append(row("ab", "short"));
  table.append(row("cd", std::string(95, 'x')));
  RowHeightCache cache;
  (void)cache.heights(table, measure, 14);
  // The mean covers the rows only, without the leading entry: (30 + 95) / 2 = 62.5.
  EXPECT_FLOAT_EQ(cache.mean_row_height(), (30 + 95) / 2.0f);

  std::vector<TriggerRow> page;
  page.push_back(row("ef", "laid out elsewhere"));
  // Measured here, this text would fit on one line and give 30, so a 200 in the result can only be
  // the height the row brought along.
  page.back().height = 200;
  page.push_back(row("gh", "new"));
  table.append_in_order(std::move(page));
  measured.clear();
  EXPECT_EQ(cache.heights(table, measure, 14), (std::vector<float>{30, 30, 95, 200, 30}));
  EXPECT_EQ(measured, (std::vector<std::string>{"gh", "new"})) << "only the row without a height";
  EXPECT_FLOAT_EQ(cache.mean_row_height(), (30 + 95 + 200 + 30) / 4.0f);

  // A rename moves the row (sorting) and lays it out again; the others keep
  // theirs wherever they now stand.
  TableRequests rename;
  table.click_edit(key_of(table, "ab"));
  table.edit_trigger = "zz";
  table.submit_edit_form(rename);
  table.apply(rename);
  measured.clear();
  // The renamed row goes from first to last, and 95 and 200 move up together with their rows.
  EXPECT_EQ(cache.heights(table, measure, 14), (std::vector<float>{30, 95, 200, 30, 30}));
  EXPECT_EQ(measured, (std::vector<std::string>{"zz", "short"}));
}

// Only the rows in view are drawn: the span is every row that overlaps the
// view, and one more each side.
TEST(TriggerTableLayout, VisibleRowsAreThoseThatOverlapTheView) {
  // Six edges bound five rows: row i reaches from tops[i] to tops[i + 1], and the last number is
  // the bottom of the table. The tall third row thus covers 60 to 155.
  const std::vector<float> tops = {0, 30, 60, 155, 185, 215};  // five rows
  struct Case {
    float from, to;
    size_t margin;
    // The end is exclusive, so {0, 2} means rows 0 and 1, and equal numbers mean no row.
    RowSpan expected;
  };
  const Case cases[] = {
      {0, 50, 0, {0, 2}},       // the first two
      {30, 60, 0, {1, 2}},      // exactly the second row
      {61, 154, 0, {2, 3}},     // inside the tall third row
      {100, 200, 0, {2, 5}},    // from the third to the last
      {0, 1000, 0, {0, 5}},     // all
      {300, 400, 0, {5, 5}},    // below the table: none
      {61, 154, 1, {1, 4}},     // the margin: one more each side
      {0, 10, 2, {0, 3}},       // a margin stops at the ends
      {180, 400, 3, {0, 5}},
  };
  for (const Case& c : cases) {
    // Touching an edge is not overlapping: a view from 30 to 60 leaves out both the row that ends
    // at 30 and the one that begins at 60. In the last case the view overlaps rows 3 and 4; a
    // margin of 3 brings the beginning to 0, and the end is held at 5.
    const RowSpan span = visible_rows(tops, c.from, c.to, c.margin);
    EXPECT_EQ(span.begin, c.expected.begin) << c.from << ".." << c.to << " margin " << c.margin;
    EXPECT_EQ(span.end, c.expected.end) << c.from << ".." << c.to << " margin " << c.margin;
  }
  // A single edge bounds no row, and the margin used by default must not make one up.
  EXPECT_EQ(visible_rows({0}, 0, 100).end, 0u) << "no rows";
}

}  // namespace
}  // namespace brevora
