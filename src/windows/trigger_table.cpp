/*
 * Keeps the rows of the triggers table sorted, checks the forms, carries out what clicks ask for
 * and works out row heights. Most clicks only add to a TableRequests, which apply() later carries
 * out by row key, so positions may shift in between. Changes to the rows move `revision` on, and
 * RowHeightCache compares it with the one it last saw to decide between reusing its heights,
 * extending them and rebuilding them. visible_rows() then picks the rows a view needs from their
 * tops.
 */
#include "trigger_table.h"

#include <algorithm>

#include "text.h"

namespace brevora {
namespace {

constexpr int kMaxLines = 15;
constexpr float kMinRowHeight = 30;
constexpr float kLineHeight = 20;

// Compares bytes as unsigned, since char may be signed and would then put bytes from 0x80 up
// before ASCII. "Z" (0x5A) comes before "a" (0x61), and "ab" before "abc".
bool bytes_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// Counts code points, not bytes: a two-byte "é" is one. The loop relies on decode_utf8 moving
// `pos` forward at each call.
size_t count_characters(std::string_view text) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    (void)decode_utf8(text, pos);
    ++count;
  }
  return count;
}

// One line gives 30 (20 is below the minimum), two give 40, and 15 or more give 300, as
// count_lines stops there.
float form_height(std::string_view text) { return std::max(kMinRowHeight, kLineHeight * count_lines(text)); }

}  // namespace

void sort_rows(std::vector<TriggerRow>& rows) {
  const auto less = [](const TriggerRow& a, const TriggerRow& b) { return bytes_less(a.trigger, b.trigger); };
  // Rows read in order, or changed in one place, mostly are sorted already:
  // one pass instead of moving every row through the sort's buffer.
  if (std::is_sorted(rows.begin(), rows.end(), less)) return;
  // Stable, so rows with equal triggers keep their order among themselves.
  std::stable_sort(rows.begin(), rows.end(), less);
}

int count_lines(std::string_view text) {
  int lines = 1;
  // A break counts only if something follows it: "a\nb\n" has 2 lines, and an empty text has 1.
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && i + 1 < text.size()) ++lines;
  return std::clamp(lines, 1, kMaxLines);
}

std::optional<std::string> form_problem(std::string_view trigger, std::string_view replacement) {
  const std::string t = trim(trigger);
  if (t.empty()) return "Enter a trigger";
  // Counted in characters, so a lone "é" is refused although it is two bytes long.
  if (count_characters(t) == 1) return "Trigger must be more than 1 character";
  if (trim(replacement).empty()) return "Enter a replacement";
  return std::nullopt;
}

TriggerRow& TriggerTable::append(TriggerRow row) {
  ++revision;
  // Keys only go up from 1 and are not given out again, so a request for a deleted row finds
  // nothing instead of another row. The returned reference holds until `rows` next grows or is
  // reordered.
  row.key = next_key_++;
  rows.push_back(std::move(row));
  return rows.back();
}

void TriggerTable::append_in_order(std::vector<TriggerRow> more) {
  if (more.empty()) return;
  const auto less = [](const TriggerRow& a, const TriggerRow& b) { return bytes_less(a.trigger, b.trigger); };
  const bool in_order =
      (rows.empty() || !less(more.front(), rows.back())) && std::is_sorted(more.begin(), more.end(), less);
  // Starts a new run of appends unless the last change was one too. From revision 5 after an edit,
  // the first append sets the run to 5..6 and the next extends it to 5..7. Rows out of order leave
  // appends_to_ behind `revision`, which ends the run.
  if (in_order && appends_to_ != revision) appends_from_ = revision;
  ++revision;
  if (in_order) appends_to_ = revision;
  for (TriggerRow& row : more) {
    row.key = next_key_++;
    rows.push_back(std::move(row));
  }
  if (!in_order) sort_rows(rows);
}

bool TriggerTable::only_appended_since(uint64_t since) const {
  // With a run of 5..7 and `revision` at 7, 5 and 6 qualify but 4 does not, as the edit that led
  // to 5 came after it.
  return since == revision || (appends_to_ == revision && since >= appends_from_ && since <= revision);
}

const TriggerRow* TriggerTable::find(uint64_t key) const {
  for (const TriggerRow& row : rows)
    if (row.key == key) return &row;
  return nullptr;
}

std::optional<size_t> TriggerTable::editing_position() const {
  if (!editing_row) return std::nullopt;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].key == *editing_row) return i;
  return std::nullopt;
}

void TriggerTable::open_add_form() {
  if (editing_row || adding) return;
  adding = true;
  focus_new_trigger = true;
}

void TriggerTable::submit_add_form(TableRequests& requests) const {
  // An invalid form asks for nothing. A valid one is sent as typed, untrimmed, and stays open
  // here.
  if (form_problem(new_trigger, new_replacement)) return;
  requests.adds.push_back({new_trigger, new_replacement, 0, new_is_sensitive});
}

void TriggerTable::cancel_add_form() {
  adding = false;
  new_trigger.clear();
  new_replacement.clear();
  new_is_sensitive = false;
}

void TriggerTable::start_edit(const TriggerRow& row) {
  editing_row = row.key;
  // The form works on copies, so the row keeps its texts until a change is applied.
  edit_trigger = row.trigger;
  edit_replacement = row.replacement;
  edit_is_sensitive = row.is_sensitive;
}

void TriggerTable::click_edit(uint64_t key) {
  if (editing_row || adding) return;
  if (const TriggerRow* row = find(key)) start_edit(*row);
}

void TriggerTable::double_click_row(uint64_t key, TableRequests& requests) const {
  // Takes the texts as they are now; apply() puts them into the form, replacing whatever was typed
  // for another row.
  if (const TriggerRow* row = find(key)) requests.edit_starts.push_back({key, row->trigger, row->replacement});
}

void TriggerTable::submit_edit_form(TableRequests& requests) const {
  if (!editing_row || form_problem(edit_trigger, edit_replacement)) return;
  requests.changes.push_back({*editing_row, edit_trigger, edit_replacement, 0, edit_is_sensitive});
}

void TriggerTable::cancel_edit_form() { editing_row.reset(); }

void TriggerTable::click_delete(uint64_t key, TableRequests& requests) const { requests.deletes.push_back(key); }

void TriggerTable::apply(const TableRequests& requests) {
  // Moved on even if no key matches below; that costs the height cache one rebuild and no more.
  if (!requests.changes.empty() || !requests.deletes.empty()) ++revision;
  for (const EditStartRequest& start : requests.edit_starts) {
    const TriggerRow* row = find(start.key);
    if (!row) continue;
    editing_row = start.key;
    edit_trigger = start.trigger;
    edit_replacement = start.replacement;
    edit_is_sensitive = row->is_sensitive;
  }

  bool changed_any = false;
  for (const ChangeRequest& change : requests.changes) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const TriggerRow& r) { return r.key == change.key; });
    if (row == rows.end()) continue;
    // Tested before the row is overwritten. Renaming only the trigger of a row that shows the
    // decryption marker keeps its sealed bytes.
    const bool same_content = row->replacement == change.replacement && row->is_sensitive == change.is_sensitive;
    if (!same_content) {
      // A replacement the user typed replaces whatever could not be shown.
      row->kept_data.reset();
      row->kept_sensitive_flag.reset();
    }
    if (!same_content || row->trigger != change.trigger || row->replacement_type != change.replacement_type)
      row->changed = true;
    row->trigger = change.trigger;
    row->replacement = change.replacement;
    row->is_sensitive = change.is_sensitive;
    row->replacement_type = change.replacement_type;
    // 0 makes the height cache lay the row out again.
    row->height = 0;
    editing_row.reset();
    changed_any = true;
  }
  // Sorted once after all changes; this moves rows, so the deletions below look each one up by
  // key.
  if (changed_any) sort_rows(rows);

  for (uint64_t key : requests.deletes) {
    if (editing_row == key) editing_row.reset();
    auto row = std::find_if(rows.begin(), rows.end(), [key](const TriggerRow& r) { return r.key == key; });
    if (row == rows.end()) continue;
    // Uses the trigger as stored, not as edited, so a row renamed and then deleted is still
    // matched. A row that was never stored leaves nothing to delete.
    if (row->id && row->stored_trigger) deleted.push_back({*row->id, *row->stored_trigger});
    rows.erase(row);
  }
}

namespace {

float add_row_height(const TriggerTable& table) {
  return table.adding ? form_height(table.new_replacement) : kMinRowHeight;
}

float trigger_height(const TriggerRow& row, const TextHeight& text_height) {
  return text_height(row.trigger, 110) + 10;
}

// The form is sized by the line breaks of the text being typed, the trigger by the row's unedited
// text.
float edited_row_height(const TriggerTable& table, const TriggerRow& row, const TextHeight& text_height) {
  return std::max({kMinRowHeight, trigger_height(row, text_height), form_height(table.edit_replacement)});
}

}  // namespace

// With a trigger 18 high and a replacement 54 high this is max(30, 28, 64) = 64. The loader calls
// it on its own thread, so it must go on using nothing but its arguments.
float shown_row_height(const TriggerRow& row, const TextHeight& text_height) {
  return std::max({kMinRowHeight, trigger_height(row, text_height), text_height(row.replacement, 190) + 10});
}

std::vector<float> row_heights(const TriggerTable& table, const TextHeight& text_height) {
  std::vector<float> heights;
  heights.reserve(table.rows.size() + 1);
  heights.push_back(add_row_height(table));
  for (const TriggerRow& row : table.rows)
    heights.push_back(table.editing_row == row.key ? edited_row_height(table, row, text_height)
                                                   : shown_row_height(row, text_height));
  return heights;
}

const std::vector<float>& RowHeightCache::heights(TriggerTable& table, const TextHeight& text_height, float font) {
  auto height_of = [&](TriggerRow& row) {
    if (row.height <= 0) row.height = shown_row_height(row, text_height);
    return row.height;
  };
  // Skipped on the first call, so that heights the loader has already measured are kept.
  if (measured_ && font_ != font)
    for (TriggerRow& row : table.rows) row.height = 0;
  // With 100 rows laid out and 2048 appended, the loop covers only positions 100 to 2147, and the
  // sums so far stay good.
  if (measured_ && font_ == font && rows_.size() <= table.rows.size() && table.only_appended_since(revision_)) {
    // Rows appended behind those laid out: only they are new.
    for (size_t i = rows_.size(); i < table.rows.size(); ++i) {
      rows_.push_back(height_of(table.rows[i]));
      total_ += rows_.back();
    }
  } else if (!measured_ || revision_ != table.revision || font_ != font || rows_.size() != table.rows.size()) {
    // Rebuilds the list in the new order, but only rows whose height was cleared are laid out
    // again.
    rows_.clear();
    rows_.reserve(table.rows.size());
    total_ = 0;
    for (TriggerRow& row : table.rows) {
      rows_.push_back(height_of(row));
      total_ += rows_.back();
    }
  }
  measured_ = true;
  revision_ = table.revision;
  font_ = font;
  // A separate copy, so the edit form's height does not get into rows_ or the mean. Entry 0 is the
  // add row, hence the shift by one. The returned reference is overwritten by the next call.
  heights_.resize(rows_.size() + 1);
  heights_[0] = add_row_height(table);
  std::copy(rows_.begin(), rows_.end(), heights_.begin() + 1);
  if (const auto edited = table.editing_position())
    heights_[*edited + 1] = edited_row_height(table, table.rows[*edited], text_height);
  return heights_;
}

float RowHeightCache::mean_row_height() const {
  return rows_.empty() ? 0 : static_cast<float>(total_ / static_cast<double>(rows_.size()));
}

// With tops {0, 30, 60, 90} and a view from 35 to 60, first is 1 and last is 2, so only row 1
// shows; row 2 merely touches the edge. A margin of 1 widens this to rows 0 up to 3, the end
// excluded.
RowSpan visible_rows(const std::vector<float>& tops, float from, float to, size_t margin) {
  if (tops.size() < 2) return {};
  const size_t rows = tops.size() - 1;
  // The first row whose bottom lies below `from`, and the first whose top lies at or below `to`.
  const size_t first =
      static_cast<size_t>(std::upper_bound(tops.begin() + 1, tops.end(), from) - (tops.begin() + 1));
  const size_t last = static_cast<size_t>(std::lower_bound(tops.begin(), tops.end() - 1, to) - tops.begin());
  RowSpan span;
  // Tested first because an unsigned subtraction below 0 would wrap to a huge index.
  span.begin = first > margin ? first - margin : 0;
  // Taking the larger of the two keeps the end from falling before `first` when `to` lies above
  // `from`.
  span.end = std::min(rows, std::max(last, first) + margin);
  return span;
}

}  // namespace brevora
