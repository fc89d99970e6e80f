// Drawing of the triggers editor. Every decision is taken by the functions
// of triggers_editor.h and trigger_table.h; this file only lays the panels
// out and turns clicks and keys into those calls.
#include <windows.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <optional>
#include <utility>

#include "text.h"
#include "text_field.h"
#include "triggers_editor.h"
#include "ui_theme.h"

namespace brevora {
namespace {

constexpr Colour kErrorRed = rgb(0xFF0000);
constexpr Colour kHintGrey = rgb(0xA0A0A0);
constexpr Colour kTableOutline = rgb(0xC8C8C8);
// Used as both the minimum and the maximum width of a gate window, which leaves only its height
// free.
constexpr float kGateWidth = 460;
// The widths of the cells' content without padding, 500 pixels together. The entries pair by index
// with kColumnNames, and draw_trigger_table sets up exactly four columns, so a new column means
// changing all of these places.
constexpr float kColumnWidths[] = {120, 200, 80, 100};
constexpr const char* kColumnNames[] = {"Trigger", "Replacement", "Sensitive", "Actions"};

// While rows are still being read, each frame asks for the next one after this delay, so new rows
// appear without the user moving the mouse or typing.
constexpr auto kLoadingRepaint = std::chrono::milliseconds(30);

ImFont* body_font() { return theme_font(kTextStyles.body); }

// Reads the font alone (no state of the toolkit), so the loader's thread may
// lay rows out in it while the window draws with it.
float wrapped_height_in(const ImFont* font, std::string_view text, float width) {
  // FLT_MAX turns off the limit on line length and `width` does the wrapping. The end pointer is
  // passed because a string_view need not end in a null character.
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, width, text.data(), text.data() + text.size()).y;
}

float wrapped_height(std::string_view text, float width) { return wrapped_height_in(body_font(), text, width); }

// Moves the cursor down so an item `height` tall sits in the middle of a
// cell `cell_height` tall.
void centre_vertically(float cell_height, float height) {
  // An item taller than its cell stays at the top instead of moving up into the row above. The
  // offset is cut to whole pixels: a 30 pixel item in a 41 pixel cell moves down by 5, not 5.5.
  const float free = cell_height - height;
  if (free > 0) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + IM_FLOOR(free * 0.5f));
}

// The cursor has to be placed before a button is drawn, so its height is worked out here from the
// text size and the padding above and below.
float button_height() { return kTextStyles.button + 2 * ImGui::GetStyle().FramePadding.y; }

// Owns the editor's state and draws one frame per call of update: rows read since the last frame
// are taken in, one view is chosen and drawn, and its clicks change app_. A notice is shown and a
// requested close is carried out only after the drawing, so a button never closes the window
// halfway through a panel.
class TriggersEditorWindow final : public WindowApp {
 public:
  explicit TriggersEditorWindow(TriggersEditorApp app) : app_(std::move(app)) {}

  void update(WindowContext& window) override {
    if (app_.loader) {
      // The font's glyphs are laid out by the first frame; the font lives
      // as long as this window, and so (with the state) does the loader.
      if (!measurer_given_) {
        const ImFont* font = body_font();
        // The font pointer is looked up here and captured by value, so the measuring function does
        // not go through body_font again when the loader calls it.
        app_.loader->measure_with(
            [font](std::string_view text, float width) { return wrapped_height_in(font, text, width); });
        measurer_given_ = true;
      }
      // Must come before choose_view: a sensitive row among the new ones can raise the PIN gate,
      // and the gate then already stands in this frame, before the row could be drawn.
      take_loaded_rows(app_);
      // The loader is tested again because taking the last rows may have released it; the timed
      // repaints then stop.
      if (app_.loader) window.request_repaint_after(kLoadingRepaint);
    }
    // Chosen once per frame. What the panel changes, such as a PIN that was accepted, shows in the
    // view of the next frame.
    const EditorView view = choose_view(app_);
    if (view == EditorView::Close) {
      window.close();
      return;
    }
    set_visuals(themed_visuals());
    switch (view) {
      case EditorView::ExportReminder:
        draw_gate("⚠️ Export Reminder", true, [&] { draw_export_reminder(); });
        break;
      case EditorView::PinSetup:
        draw_gate("🔐 PIN Setup Required", false, [&] { draw_pin_setup(); });
        break;
      case EditorView::PinVerification:
        draw_gate("🔐 PIN Verification Required", false, [&] { draw_pin_verification(); });
        break;
      default:
        draw_editor_panel();
        break;
    }
    if (app_.notice) {
      // Between the toolkit's frames nothing redraws, so the box may take
      // its own message loop here.
      std::wstring text = to_wide(*app_.notice);
      // Cleared before the box opens, because the box runs a message loop: should a frame be drawn
      // meanwhile, the same message is not shown a second time.
      app_.notice.reset();
      MessageBoxW(window.native_window(), text.c_str(), L"Brevora", MB_OK | MB_ICONERROR);
    }
    if (app_.close_requested) window.close();
  }

 private:
  template <typename Draw>
  void draw_gate(const char* title, bool without_title_bar, Draw draw) {
    // An empty panel fills the window behind the gate. The table is not drawn at all while a gate
    // stands, so no row can be seen around its edges.
    begin_central_panel();
    end_central_panel();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The pivot of 0.5 puts the gate's middle, not its corner, at the centre. It is set at every
    // frame because the height changes, for example when an error line appears.
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                             ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
    if (without_title_bar) flags |= ImGuiWindowFlags_NoTitleBar;
    // A fixed width, so the texts keep their lines while the height follows
    // the content.
    ImGui::SetNextWindowSizeConstraints(ImVec2(kGateWidth, 0), ImVec2(kGateWidth, FLT_MAX));
    ImGui::SetNextWindowFocus();
    ImGui::Begin(title, nullptr, flags);
    draw();
    ImGui::End();
  }

  void error_line(const std::optional<std::string>& message) {
    if (message) centered_text(*message, kTextStyles.body, kErrorRed);
  }

  void draw_pin_setup() {
    centered_text("Set Up PIN for Sensitive Triggers", kTextStyles.heading);
    gap(10);
    centered_text("Your database contains sensitive triggers but no PIN is configured.", kTextStyles.body);
    centered_text("Please set up a PIN to protect access to this sensitive data.", kTextStyles.body);
    gap(10);
    text("PIN:", kTextStyles.body);
    // Reads the request and clears it in one step, so it moves the focus for one frame only; left
    // set, it would pull the focus back from the second field at each frame.
    const bool refocus = std::exchange(refocus_pin_field_, false);
    // The focus call applies to the next widget, so it has to stand directly before the PIN field.
    // Once either field holds text the focus is left to the user, who can then move on to the
    // confirmation.
    if ((app_.new_pin.empty() && app_.confirm_pin.empty()) || refocus) ImGui::SetKeyboardFocusHere();
    input_secret("##setup_pin", app_.new_pin, 200);
    text("Confirm PIN:", kTextStyles.body);
    input_secret("##setup_confirm", app_.confirm_pin, 200);
    error_line(app_.pin_setup_error);
    gap(10);
    // The width of both buttons and the gap between them: 100 + 10 + 100. The verification panel
    // uses 230 because its second button is 120 wide.
    center_next_item(210);
    if (add_button(cancel_button(), ImVec2(100, 40)).clicked) app_.close_requested = true;
    ImGui::SameLine(0, 10);
    const bool set = add_button(primary_button("Set PIN"), ImVec2(100, 40)).clicked;
    if (set || key_pressed(ImGuiKey_Enter)) {
      submit_pin_setup(app_);
      // Enter leaves the field; after a refusal the keys belong in it again.
      refocus_pin_field_ = true;
    }
  }

  void draw_pin_verification() {
    centered_text("Enter PIN to Access Sensitive Triggers", kTextStyles.heading);
    gap(10);
    centered_text("Please enter your PIN to access the triggers editor.", kTextStyles.body);
    gap(10);
    text("PIN:", kTextStyles.body);
    const bool refocus = std::exchange(refocus_pin_field_, false);
    // An empty field takes the focus only while no other item is active, so a button being held
    // down keeps its press.
    if ((app_.entered_pin.empty() && !ImGui::IsAnyItemActive()) || refocus) ImGui::SetKeyboardFocusHere();
    input_secret("##verify_pin", app_.entered_pin, 200);
    error_line(app_.pin_verify_error);
    gap(10);
    center_next_item(230);
    if (add_button(cancel_button(), ImVec2(100, 40)).clicked) app_.close_requested = true;
    ImGui::SameLine(0, 10);
    const bool verify = add_button(primary_button("Verify PIN"), ImVec2(120, 40)).clicked;
    // Enter is tested first and the button only otherwise, so a frame that reports both starts a
    // single check.
    if (key_pressed(ImGuiKey_Enter))
      submit_pin_verification(app_);
    else if (verify)
      click_verify_pin(app_);
    // Read after the submit above, so an error it has just set already counts and the field takes
    // the keys again in the next frame.
    if (app_.pin_verify_error && (verify || key_pressed(ImGuiKey_Enter))) refocus_pin_field_ = true;
  }

  void draw_export_reminder() {
    centered_text("Export Your Triggers", kTextStyles.heading);
    gap(10);
    centered_text("Your database contains sensitive triggers.", kTextStyles.body);
    centered_text("Encrypted data is machine-specific and may become", kTextStyles.body);
    centered_text("inaccessible if system changes occur.", kTextStyles.body);
    gap(10);
    centered_text("Please export and safely store your triggers", kTextStyles.body);
    centered_text("to prevent data loss.", kTextStyles.body);
    gap(15);
    center_next_item(100);
    const bool ok = add_button(primary_button("OK"), ImVec2(100, 40), true).clicked;
    if (ok || key_pressed(ImGuiKey_Enter)) dismiss_export_reminder(app_);
  }

  // ---- The editor panel ----------------------------------------------------------

  void draw_editor_panel() {
    begin_central_panel();
    // Every change of the rows sorts them again (rows appended in order
    // need not be); a table that already is sorted is not sorted at each
    // frame.
    if (!sorted_ || !app_.table.only_appended_since(sorted_revision_)) sort_rows(app_.table.rows);
    // Noted before this frame's requests are carried out, so a row they add or change is seen as a
    // change and sorted at the start of the next frame.
    sorted_revision_ = app_.table.revision;
    sorted_ = true;
    centered_text("Define Triggers", kTextStyles.heading);
    gap(15);
    // Has to follow the sort, because the heights go by position: entry 0 is the add row and entry
    // n + 1 belongs to rows[n].
    const std::vector<float>& heights = heights_.heights(app_.table, wrapped_height, body_font()->FontSize);
    // The rows still being read take the room they are expected to take, so
    // the scroll bar stands as it will with every row.
    const float loading_height =
        static_cast<float>(rows_still_loading(app_)) * std::max(heights_.mean_row_height(), 1.0f);
    // Clicks are only collected while the table is drawn and carried out afterwards. Adding or
    // deleting a row in the middle of the drawing would shift the rows against the heights being
    // used.
    TableRequests requests;
    draw_trigger_table(heights, loading_height, requests);
    carry_out_requests(app_, requests);
    gap(15);
    draw_editor_footer();
    end_central_panel();
  }

  void draw_trigger_table(const std::vector<float>& heights, float loading_height, TableRequests& requests) {
    const float available = ImGui::GetContentRegionAvail().y;
    // The 80 pixels kept free hold the frame's extra 12, the gap of 15 and the 40 pixel footer
    // buttons, with 13 left for spacing. 600 available pixels give a body of 520; with 200 the
    // minimum of 180 applies and the panel grows past the space.
    const float body_height = std::max(available - 80, 180.0f);
    const ImGuiStyle& style = ImGui::GetStyle();
    float table_width = 0;
    for (float width : kColumnWidths) table_width += width + 2 * style.CellPadding.x;
    table_width += style.ScrollbarSize + 2;

    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, current_visuals().noninteractive.rounding);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 6));
    ImGui::PushStyleColor(ImGuiCol_Border, to_vec4(kTableOutline));
    // This outer child only draws the frame, with 6 pixels of padding on each side, which is the
    // 12 added to both sizes. It must not scroll itself: the table inside has its own scrolling
    // area.
    ImGui::BeginChild("##trigger_table_frame", ImVec2(table_width + 12, body_height + 12), true,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // BeginChild has already used the pushed style, so it is taken off here and the table's
    // contents keep the normal padding and colours.
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);

    const ImGuiTableFlags flags =
        ImGuiTableFlags_ScrollY | ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX;
    if (ImGui::BeginTable("##triggers", 4, flags, ImVec2(0, body_height))) {
      for (int column = 0; column < 4; ++column)
        ImGui::TableSetupColumn(kColumnNames[column], ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_NoResize,
                                kColumnWidths[column]);
      // No column and one row are frozen, which keeps the header in place while the rows scroll.
      ImGui::TableSetupScrollFreeze(0, 1);
      ImGui::TableNextRow(ImGuiTableRowFlags_Headers, 24);
      for (int column = 0; column < 4; ++column) {
        ImGui::TableSetColumnIndex(column);
        centre_vertically(24, kTextStyles.body);
        text(kColumnNames[column], kTextStyles.body, std::nullopt, true);
      }
      draw_rows(heights, requests);
      if (loading_height > 0) ImGui::TableNextRow(0, loading_height);
      ImGui::EndTable();
    }
    // ImGui wants EndChild after every BeginChild, whatever it returned, but EndTable only after a
    // BeginTable that returned true.
    ImGui::EndChild();
  }

  // Only the rows in view are drawn, and the add row and the row in its edit
  // form wherever they are (a form out of view keeps its keyboard focus);
  // each run of rows between them is one empty row of their total height,
  // so the table is as tall as with every row drawn and scrolls the same.
  void draw_rows(const std::vector<float>& heights, TableRequests& requests) {
    // Running sums of the heights, with one entry more than there are rows: heights of 30, 50 and
    // 30 give tops of 0, 30, 80 and 110. The last entry is the full height, and the difference of
    // two entries is the height of the rows between them.
    tops_.resize(heights.size() + 1);
    tops_[0] = 0;
    for (size_t position = 0; position < heights.size(); ++position)
      tops_[position + 1] = tops_[position] + heights[position];
    size_t next = 0;  // the first position not yet laid out
    // Fills the stretch up to `position` with one empty row. With the tops 0, 30, 80 and 110,
    // going from position 1 to 3 adds a row of 80 pixels. A position already passed adds nothing.
    auto skip_to = [&](size_t position) {
      if (position > next) ImGui::TableNextRow(0, tops_[position] - tops_[next]);
      next = std::max(next, position);
    };
    auto draw = [&](size_t position) {
      skip_to(position);
      // A row already laid out is not drawn twice. Rows can only be added downwards, so callers
      // have to ask for positions in rising order.
      if (position < next) return;
      ImGui::TableNextRow(0, heights[position]);
      // The stripes follow the position among all rows, not the count of table rows drawn. Since a
      // skipped run is a single table row, counting those would make the stripes swap while
      // scrolling.
      if (position % 2 == 0)
        ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, to_u32(current_visuals().faint_bg_colour));
      if (position == 0)
        draw_add_row(heights[0], requests);
      else
        show_trigger_row(position - 1, heights[position], requests);
      next = position + 1;
    };

    draw(0);
    // The add row's top on the screen is where position 0 of `tops_` lies.
    const float origin = ImGui::GetCurrentTable()->RowPosY1;
    const ImRect view = ImGui::GetCurrentTable()->InnerClipRect;
    // Turns the screen's clip area into distances from the add row's top, the measure `tops_`
    // uses. If scrolling has moved that top to -50, a view from 100 to 400 covers 150 to 450.
    const RowSpan span = visible_rows(tops_, view.Min.y - origin, view.Max.y - origin);
    const std::optional<size_t> edited = app_.table.editing_position();
    // The edited row is one position further down than in the table's rows because of the add row.
    // Above the view it is drawn before the visible rows, below it after them, and inside it by
    // the loop, which keeps the order rising.
    if (edited && *edited + 1 < span.begin) draw(*edited + 1);
    // Starts at 1 at the earliest, as the add row has been drawn already.
    for (size_t position = std::max<size_t>(span.begin, 1); position < span.end; ++position) draw(position);
    if (edited && *edited + 1 >= span.end) draw(*edited + 1);
    // Fills the room below the last drawn row, so the scroll range does not depend on which rows
    // were drawn.
    skip_to(heights.size());
  }

  // The validation hint between a form's two buttons, shown while the
  // pointer rests on the form's first button.
  void form_buttons(const char* submit, const std::optional<std::string>& problem, bool& submitted, bool& cancelled) {
    ButtonResponse first = add_button(toggle_button(submit, true));
    submitted = first.clicked;
    // The hint only informs. A click is reported to the caller even when there is a problem, and
    // goes on to the table's submit function.
    if (first.hovered && problem) {
      ImGui::SameLine();
      text(*problem, kTextStyles.small, kHintGrey);
    }
    ImGui::SameLine();
    cancelled = add_button(toggle_button("Cancel", false)).clicked;
  }

  void draw_add_row(float height, TableRequests& requests) {
    TriggerTable& table = app_.table;
    ImGui::PushID("add_row");
    if (!table.adding) {
      for (int column = 0; column < 2; ++column) {
        ImGui::TableSetColumnIndex(column);
        centre_vertically(height, 30);
        // With the form closed, the first two cells hold invisible areas that open it on a
        // double-click, as the Add button does on a single one.
        ImGui::InvisibleButton(column == 0 ? "##add_trigger" : "##add_replacement",
                               ImVec2(ImGui::GetContentRegionAvail().x, 30));
        if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) table.open_add_form();
      }
      ImGui::TableSetColumnIndex(3);
      centre_vertically(height, button_height());
      if (add_button(toggle_button("Add", true)).clicked) table.open_add_form();
      ImGui::PopID();
      return;
    }
    ImGui::TableSetColumnIndex(0);
    centre_vertically(height, ImGui::GetFrameHeight());
    ImGui::SetNextItemWidth(-FLT_MIN);
    // Asked for once when set, so the user can move to the replacement field without being pulled
    // back.
    if (std::exchange(table.focus_new_trigger, false)) ImGui::SetKeyboardFocusHere();
    input_text("##new_trigger", table.new_trigger);
    ImGui::TableSetColumnIndex(1);
    // The box grows with the lines typed so far: three lines of 16 pixels with a padding of 4 make
    // 3 * 16 + 8 = 56.
    const float lines_height =
        ImGui::GetTextLineHeight() * count_lines(table.new_replacement) + 2 * ImGui::GetStyle().FramePadding.y;
    centre_vertically(height, lines_height);
    input_text_multiline("##new_replacement", table.new_replacement,
                         ImVec2(ImGui::GetContentRegionAvail().x, lines_height));
    ImGui::TableSetColumnIndex(2);
    centre_vertically(height, ImGui::GetFrameHeight());
    center_next_item(ImGui::GetFrameHeight());
    ImGui::Checkbox("##new_sensitive", &table.new_is_sensitive);
    ImGui::TableSetColumnIndex(3);
    centre_vertically(height, button_height());
    bool submitted = false, cancelled = false;
    // Checked after the fields were drawn, so the hint matches the text as typed in this very
    // frame.
    form_buttons("Add", form_problem(table.new_trigger, table.new_replacement), submitted, cancelled);
    if (submitted) table.submit_add_form(requests);
    if (cancelled) table.cancel_add_form();
    ImGui::PopID();
  }

  // A clickable area showing `content` wrapped in the body font; true on a
  // double-click.
  bool text_area(const char* id, const std::string& content, float height) {
    // Taken before the button, which moves the cursor on; the text is then painted over the same
    // area.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    // ImGui does not accept an invisible button of size zero, hence the minimum of one pixel each
    // way.
    ImGui::InvisibleButton(id, ImVec2(std::max(width, 1.0f), std::max(height - 4, 1.0f)));
    const bool double_clicked = ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
    ImFont* font = body_font();
    // The text is inset by 5 pixels on the left and right, so it wraps at the width less 10: at
    // 190 in the 200 pixel replacement column. Painting through the draw list leaves the layout
    // cursor alone.
    ImGui::GetWindowDrawList()->AddText(font, font->FontSize, ImVec2(origin.x + 5, origin.y + 5),
                                        to_u32(current_visuals().text_colour()), content.data(),
                                        content.data() + content.size(), width - 10);
    return double_clicked;
  }

  void show_trigger_row(size_t position, float height, TableRequests& requests) {
    TriggerTable& table = app_.table;
    const TriggerRow& row = table.rows[position];
    const uint64_t key = row.key;
    // The widgets' identity comes from the row's key and not its position, so it stays with the
    // row when sorting or a deletion moves it.
    ImGui::PushID(static_cast<int>(key));
    if (table.editing_row == key) {
      ImGui::TableSetColumnIndex(0);
      centre_vertically(height, ImGui::GetFrameHeight());
      ImGui::SetNextItemWidth(-FLT_MIN);
      input_text("##edit_trigger", table.edit_trigger);
      ImGui::TableSetColumnIndex(1);
      const float lines_height =
          ImGui::GetTextLineHeight() * count_lines(table.edit_replacement) + 2 * ImGui::GetStyle().FramePadding.y;
      centre_vertically(height, lines_height);
      input_text_multiline("##edit_replacement", table.edit_replacement,
                           ImVec2(ImGui::GetContentRegionAvail().x, lines_height));
      ImGui::TableSetColumnIndex(2);
      centre_vertically(height, ImGui::GetFrameHeight());
      center_next_item(ImGui::GetFrameHeight());
      ImGui::Checkbox("##edit_sensitive", &table.edit_is_sensitive);
      ImGui::TableSetColumnIndex(3);
      centre_vertically(height, button_height());
      bool submitted = false, cancelled = false;
      form_buttons("Save", form_problem(table.edit_trigger, table.edit_replacement), submitted, cancelled);
      if (submitted) table.submit_edit_form(requests);
      if (cancelled) table.cancel_edit_form();
      ImGui::PopID();
      return;
    }
    ImGui::TableSetColumnIndex(0);
    const bool trigger_double_clicked = text_area("##trigger", row.trigger, height);
    ImGui::TableSetColumnIndex(1);
    const bool replacement_double_clicked = text_area("##replacement", row.replacement, height);
    ImGui::TableSetColumnIndex(2);
    if (row.is_sensitive) {
      centre_vertically(height, 16);
      centered_text("🔐", 16);
    }
    ImGui::TableSetColumnIndex(3);
    centre_vertically(height, button_height());
    const bool edit = add_button(toggle_button("Edit", false)).clicked;
    ImGui::SameLine();
    const bool remove = add_button(toggle_button("Delete", false)).clicked;
    // The table is told of clicks only after the row has been drawn, and by key: these calls may
    // change the table, and `row` is not read after them.
    if (trigger_double_clicked || replacement_double_clicked) table.double_click_row(key, requests);
    if (edit) table.click_edit(key);
    if (remove) table.click_delete(key, requests);
    ImGui::PopID();
  }

  void draw_editor_footer() {
    // An empty item pushes the buttons to the right. They take 100 + 10 + 100 of the 220 pixels,
    // which leaves a margin of 10; in a panel 600 wide it is 380 wide. In a narrow panel it
    // shrinks to nothing.
    ImGui::Dummy(ImVec2(std::max(ImGui::GetContentRegionAvail().x - 220, 0.0f), 40));
    ImGui::SameLine(0, 0);
    const bool cancel = add_button(cancel_button(), ImVec2(100, 40)).clicked;
    ImGui::SameLine(0, 10);
    // Save gets the focus once, in the first editor frame with no gate or reminder pending. Giving
    // it at every frame would take the keys away from the add and edit forms.
    const bool give_focus = !app_.save_focus_set && !app_.pin_setup_required && !app_.pin_verification_required &&
                            !app_.show_export_reminder;
    const bool save = add_button(primary_button("Save"), ImVec2(100, 40), give_focus).clicked;
    if (give_focus) app_.save_focus_set = true;
    // Cancel goes first, so a frame that reports both buttons saves nothing.
    if (cancel)
      click_cancel(app_);
    else if (save)
      click_save(app_);
  }

  TriggersEditorApp app_;
  bool refocus_pin_field_ = false;
  RowHeightCache heights_;
  std::vector<float> tops_;  // of each row in the table, the add row first
  uint64_t sorted_revision_ = 0;
  // Tells a table not yet sorted by this window from one last sorted at revision 0, the starting
  // value of sorted_revision_.
  bool sorted_ = false;
  bool measurer_given_ = false;
};

}  // namespace

std::unique_ptr<WindowApp> make_triggers_editor_app(WindowContext&, TriggersEditorApp app) {
  // Has to come before the first frame, which looks up the theme's body font to measure the rows.
  apply_theme();
  return std::make_unique<TriggersEditorWindow>(std::move(app));
}

}  // namespace brevora
