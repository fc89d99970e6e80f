/*
 * Draws a small form anew each frame and turns its two buttons into a result code that the caller
 * reads after the window has gone. run_import_dialog blocks while the window lives. Each update
 * locks the shared state, fits the window to the chosen mode, draws the form and closes once the
 * result has left its open value. The press functions and the label functions work on the plain
 * state and take no lock, so they can run without a window.
 */
#include "import_dialog.h"

#include <imgui.h>

#include "ui_theme.h"

namespace brevora {
namespace {

const ImVec2 kClearAllSize{450, 350};
// The extra 110 points of height make room for the duplicates section. Both opening heights, 350
// and 460, must stay within the limits of 350 and 500 below.
const ImVec2 kIntoExistingSize{450, 460};
const ImVec2 kMinimumSize{450, 350};
const ImVec2 kMaximumSize{450, 500};

void heading(std::string_view line) { text(line, kTextStyles.heading); }
void label(std::string_view line) { text(line, kTextStyles.body); }

void separator_gap() {
  ImGui::Separator();
  gap(10);
}

// A radio button in the body font that sets `value` to `option` when picked.
// The toolkit's own caption runs on past the window's edge; this one wraps,
// and a click on it picks the option as a click on the circle does.
void radio(const std::string& caption, uint8_t& value, uint8_t option) {
  // Every radio uses the same "##option" label, so the caption serves as the ID that tells them
  // apart. Two radios with equal captions in one window would clash.
  ImGui::PushID(caption.c_str());
  ImGui::PushFont(theme_font(kTextStyles.body));
  bool picked = ImGui::RadioButton("##option", value == option);
  ImGui::PopFont();
  ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
  // The caption's first line sits where the toolkit puts a radio's text.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ImGui::GetStyle().FramePadding.y);
  // The group turns a caption wrapped over several lines into one item, so the rectangle tested
  // below covers all of them.
  ImGui::BeginGroup();
  label(caption);
  ImGui::EndGroup();
  // The rectangle test looks at the mouse position alone. The window test keeps a click that
  // belongs to something lying over this window from picking the option.
  if (ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()) &&
      ImGui::IsMouseClicked(ImGuiMouseButton_Left))
    picked = true;
  ImGui::PopID();
  // Written only on a pick, so the other radios drawn on the same value in this frame leave it as
  // it is.
  if (picked) value = option;
}

void duplicates_section(ImportDialogState& state) {
  separator_gap();
  heading("Handle Duplicates");
  label("If a trigger already exists, choose how to handle it:");
  gap(5);
  radio("Skip (keep existing trigger)", state.duplicates, kDuplicatesSkip);
  gap(5);
  radio("Replace (use imported trigger)", state.duplicates, kDuplicatesReplace);
  gap(10);
}

void draw(ImportDialogState& state) {
  gap(10);
  heading("Import Triggers");
  ImGui::Separator();
  gap(10);
  label(triggers_to_import_line(state));
  label(existing_triggers_line(state));
  gap(10);
  separator_gap();
  heading("Import Mode");
  radio(clear_all_mode_label(state), state.mode, kImportClearAll);
  gap(5);
  radio(import_into_mode_label(state), state.mode, kImportIntoExisting);
  gap(10);
  // The radios above may have just changed the mode, so the section comes or goes in the same
  // frame. The window's height follows at the start of the next update.
  if (state.mode == kImportIntoExisting) duplicates_section(state);
  separator_gap();
  if (add_button(primary_button("Import"), ImVec2(120, 40)).clicked) press_import(state);
  ImGui::SameLine(0, 8);
  if (add_button(cancel_button(), ImVec2(100, 40)).clicked) press_cancel(state);
}

class ImportDialogWindow final : public WindowApp {
 public:
  explicit ImportDialogWindow(std::shared_ptr<SharedImportDialogState> shared) : app_{std::move(shared)} {}

  void update(WindowContext& window) override {
    // Held until the finished test at the end. std::mutex is not recursive, so nothing called from
    // here may lock it again.
    std::lock_guard lock(app_.shared->mutex);
    ImportDialogState& state = app_.shared->state;
    // The remembered mode starts as kImportClearAll, the mode whose size the window opens with, so
    // the first frame asks for no resize. Acting only on a change also leaves alone a size the
    // user has dragged.
    if (state.mode != app_.sized_for_mode) {
      window.set_inner_size(import_dialog_size(state.mode));
      app_.sized_for_mode = state.mode;
    }
    set_visuals(themed_visuals());
    begin_central_panel();
    draw(state);
    end_central_panel();
    if (import_dialog_finished(state)) window.close();
  }

 private:
  ImportDialogApp app_;
};

}  // namespace

std::shared_ptr<SharedImportDialogState> make_import_dialog_state(size_t to_import, size_t existing) {
  auto shared = std::make_shared<SharedImportDialogState>();
  shared->state.to_import = to_import;
  shared->state.existing = existing;
  return shared;
}

void press_import(ImportDialogState& state) {
  // The mode values double as results: choosing kImportIntoExisting stores 1, which also differs
  // from kImportDialogOpen and so closes the window.
  state.result = state.mode;
  state.confirmed_duplicates = state.duplicates;
}

// The confirmed duplicate policy is left alone, as it has no meaning for a cancelled import.
void press_cancel(ImportDialogState& state) { state.result = kImportCancelled; }

bool import_dialog_finished(const ImportDialogState& state) { return state.result != kImportDialogOpen; }

ImVec2 import_dialog_size(uint8_t mode) { return mode == kImportIntoExisting ? kIntoExistingSize : kClearAllSize; }

std::string triggers_to_import_line(const ImportDialogState& state) {
  return "Triggers to import: " + std::to_string(state.to_import);
}

std::string existing_triggers_line(const ImportDialogState& state) {
  return "Existing triggers: " + std::to_string(state.existing);
}

std::string clear_all_mode_label(const ImportDialogState& state) {
  return "Clear all existing triggers and import " + std::to_string(state.to_import) + " new trigger(s)";
}

std::string import_into_mode_label(const ImportDialogState& state) {
  return "Import into existing triggers (" + std::to_string(state.existing) + " existing + " +
         std::to_string(state.to_import) + " new)";
}

WindowOptions import_dialog_window_options() {
  WindowOptions options;
  options.title = kImportDialogTitle;
  options.inner_size = kClearAllSize;
  options.min_inner_size = kMinimumSize;
  options.max_inner_size = kMaximumSize;
  options.resizable = true;
  options.centered = true;
  options.icon = load_window_icon();
  return options;
}

Status run_import_dialog(const std::shared_ptr<SharedImportDialogState>& shared) {
  Status ran = run_window(import_dialog_window_options(), [&](WindowContext&) -> std::unique_ptr<WindowApp> {
    apply_theme();
    // The window object takes its own share of the state, so the state outlives whichever of the
    // window and the caller lets go first.
    return std::make_unique<ImportDialogWindow>(shared);
  });
  if (!ran) return std::move(ran).error().wrap("Failed to run import dialog");
  return success();
}

}  // namespace brevora
