// The triggers editor's table: its rows as the window holds them, the
// checks of the add and edit forms, and what a click asks for. Nothing here
// draws or touches the database: the window turns clicks into the calls
// below, gathers the requests of one frame and applies them at its end, so
// every rule can be checked without a window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mappings.h"

namespace brevora {

// Shown in place of a sensitive replacement that could not be opened.
inline constexpr std::string_view kDecryptionErrorMarker = "***DECRYPTION_ERROR***";

struct TriggerRow {
  std::optional<int64_t> id;  // the mappings row the window read or inserted
  // The trigger stored under `id` when the window read or inserted it. Ids
  // can be given again to other rows once a row is deleted, so a stored row
  // is this one only when both agree.
  std::optional<std::string> stored_trigger;
  std::string trigger;
  std::string replacement;  // sensitive rows in clear, or the marker
  bool is_sensitive = false;
  ReplacementFormat replacement_type = 0;

  // The window's own name for the row. Positions move whenever a row is
  // added, deleted or re-sorted; the edit form and every request follow the
  // row by this key instead, so they can never slip onto a neighbour.
  uint64_t key = 0;
  // Stored times as read. Save writes them back for rows the user did not
  // touch: a fresh time on an unchanged row would make a stale copy beat a
  // newer edit from another device when the devices sync.
  std::optional<int64_t> created_at;
  std::optional<int64_t> updated_at;
  bool changed = false;  // added or edited in this window

  // A replacement that cannot be shown: a sensitive one that would not open
  // (the sealed bytes), or a row the store could not read at all (the bytes
  // as stored, with the flag as stored). Save puts these bytes back as they
  // are, as long as the user has not typed a new replacement.
  std::optional<std::vector<uint8_t>> kept_data;
  std::optional<int64_t> kept_sensitive_flag;  // only for unreadable rows

  // The row's height outside an edit form as last laid out (0: not yet),
  // kept with the row as it moves; a change of its texts clears it.
  float height = 0;
};

// Ascending by the triggers' UTF-8 bytes (a prefix first, capitals before
// small letters); stable.
void sort_rows(std::vector<TriggerRow>& rows);

// The number of lines of `text` split at line breaks (a final break starts
// no further line), at least 1 and at most 15.
int count_lines(std::string_view text);

// The message of the add and edit forms, or nothing when the form is valid.
// Both texts are trimmed for the test only.
std::optional<std::string> form_problem(std::string_view trigger, std::string_view replacement);

struct AddRequest {
  std::string trigger;
  std::string replacement;
  ReplacementFormat replacement_type = 0;
  bool is_sensitive = false;
};

struct EditStartRequest {
  uint64_t key = 0;
  std::string trigger;
  std::string replacement;
};

struct ChangeRequest {
  uint64_t key = 0;
  std::string trigger;
  std::string replacement;
  ReplacementFormat replacement_type = 0;
  bool is_sensitive = false;
};

// A stored row the window showed: its id and the trigger stored under it.
struct StoredRowIdentity {
  int64_t id = 0;
  std::string trigger;
};

// What the table was asked for during one frame.
struct TableRequests {
  std::vector<AddRequest> adds;
  std::vector<EditStartRequest> edit_starts;
  std::vector<ChangeRequest> changes;
  std::vector<uint64_t> deletes;
};

// The table's part of the editor's state.
struct TriggerTable {
  std::vector<TriggerRow> rows;
  std::optional<uint64_t> editing_row;  // key of the row in its edit form
  std::string edit_trigger;
  std::string edit_replacement;
  bool edit_is_sensitive = false;
  bool adding = false;
  std::string new_trigger;
  std::string new_replacement;
  bool new_is_sensitive = false;
  // The add form's Trigger field is to take the keyboard on its next frame.
  bool focus_new_trigger = false;
  // Stored rows the user deleted in this window, for Save to delete.
  std::vector<StoredRowIdentity> deleted;
  // Moves on with every change to `rows` made through the members below
  // (append, apply): what is measured from the rows stays good until then.
  uint64_t revision = 0;

  // Gives `row` a fresh key and appends it (the caller sorts).
  TriggerRow& append(TriggerRow row);
  // Appends rows that come after every row there, in order (the rest of a
  // listing read in the table's order), each with a fresh key; rows out of
  // that order are sorted in.
  void append_in_order(std::vector<TriggerRow> more);
  // True when every change to `rows` since `since` (a revision) was an
  // append_in_order: the rows there then are there still, in place and as
  // they were.
  bool only_appended_since(uint64_t since) const;
  const TriggerRow* find(uint64_t key) const;
  // Where the edited row stands now, if it still exists.
  std::optional<size_t> editing_position() const;

  // ---- Clicks --------------------------------------------------------------
  // The add row's Add button or a double-click on its empty cells.
  void open_add_form();
  void submit_add_form(TableRequests& requests) const;
  void cancel_add_form();
  // A row's Edit button: refused while any form is open.
  void click_edit(uint64_t key);
  // A double-click on a row's texts: always asks to move the edit form.
  void double_click_row(uint64_t key, TableRequests& requests) const;
  void submit_edit_form(TableRequests& requests) const;
  void cancel_edit_form();
  void click_delete(uint64_t key, TableRequests& requests) const;

  // End of frame, after the adds: edit starts, then changes (re-sorting),
  // then deletions (stored rows are remembered in `deleted`).
  void apply(const TableRequests& requests);

 private:
  void start_edit(const TriggerRow& row);
  uint64_t next_key_ = 1;
  // The revisions from which on, and up to which, every change was an
  // append_in_order.
  uint64_t appends_from_ = 0;
  uint64_t appends_to_ = 0;
};

// Lays a text out in the body font wrapped at a width; gives its height.
using TextHeight = std::function<float(std::string_view, float)>;

// Heights in points of the add row and then of each row.
std::vector<float> row_heights(const TriggerTable& table, const TextHeight& text_height);

// The height of `row` outside an edit form.
float shown_row_height(const TriggerRow& row, const TextHeight& text_height);

// The same heights as row_heights, with each row's own text laid out once
// instead of at every frame: with many rows that layout is most of a
// frame's work. A row keeps its height (TriggerRow::height) until its texts
// change; rows that come with one (laid out elsewhere in the same font) are
// not laid out again, and another font lays every row out again. The add
// row and the row in its edit form are measured at each call.
class RowHeightCache {
 public:
  // `font` names the font the texts are laid out in (its size, say).
  const std::vector<float>& heights(TriggerTable& table, const TextHeight& text_height, float font);
  // The mean height of the rows of the last answer (the add row left out):
  // what a row not yet read may be expected to take; 0 without rows.
  float mean_row_height() const;

 private:
  bool measured_ = false;
  uint64_t revision_ = 0;
  float font_ = 0;
  double total_ = 0;            // of rows_
  std::vector<float> rows_;     // each row outside an edit form
  std::vector<float> heights_;  // the last answer
};

// Of rows stacked from 0 whose tops are `tops` (one more entry than rows:
// the last is the bottom of the last row), the first and one past the last
// that a view from `from` to `to` shows, widened by `margin` rows each side.
struct RowSpan {
  size_t begin = 0;
  size_t end = 0;
};
RowSpan visible_rows(const std::vector<float>& tops, float from, float to, size_t margin = 1);

}  // namespace brevora
