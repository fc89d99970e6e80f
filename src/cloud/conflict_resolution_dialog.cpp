#include "conflict_resolution_dialog.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>
#include <string_view>

#include "clock.h"
#include "conflict_queue.h"
#include "text.h"
#include "ui_theme.h"
#include "window_registry.h"

namespace brevora {

ConflictResolutionDialog new_conflict_resolution_dialog(std::vector<SyncConflict> conflicts) {
  ConflictResolutionDialog dialog;
  dialog.conflicts = std::move(conflicts);
  return dialog;
}

// ---- What the panel shows ---------------------------------------------------------

std::string conflict_heading(size_t index, size_t count) {
  return "Conflict " + std::to_string(index + 1) + " of " + std::to_string(count);
}

std::string conflict_document_label(const SyncConflict& conflict) {
  return "Document: " + conflict.trigger + " (" + conflict.conflict_type + ")";
}

std::string conflict_time_label(CloudTime time) {
  // Times beyond year 9999 cannot come from a parsed document; show the
  // raw seconds rather than nothing should one ever appear.
  return "Updated: " + format_utc_time(time.seconds).value_or(std::to_string(time.seconds));
}

namespace {

// Where a cut at `limit` bytes may fall without splitting a UTF-8 character:
// back to the start of the character that the limit falls into.
size_t utf8_boundary_at_or_before(std::string_view text, size_t limit) {
  if (limit >= text.size()) return text.size();
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

ConflictPreview conflict_preview(const nlohmann::json& data) {
  // Trigger texts come from other devices: a byte sequence that is not UTF-8
  // is shown replaced rather than ending the window.
  std::string printed = data.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  ConflictPreview preview;
  if (printed.size() > kConflictPreviewBytes) {
    printed.resize(utf8_boundary_at_or_before(printed, kConflictPreviewBytes));
    preview.cut = true;
  }
  preview.text = std::move(printed);
  return preview;
}

bool offers_keep_both(const SyncConflict& conflict) { return conflict.conflict_type == "mapping"; }

// ---- Reactions --------------------------------------------------------------------

void apply_conflict_action(ConflictResolutionDialog& dialog, ConflictAction action) {
  if (action == ConflictAction::None || conflict_dialog_finished(dialog)) return;
  if (action == ConflictAction::Cancel) {
    dialog.done = true;
    return;
  }
  const SyncConflict& conflict = dialog.conflicts[dialog.index];
  uint8_t choice = kUseLocal;
  if (action == ConflictAction::UseCloud) choice = kUseCloud;
  if (action == ConflictAction::KeepBoth) {
    if (!offers_keep_both(conflict)) return;
    choice = kKeepBoth;
  }
  dialog.choices[conflict.trigger] = choice;
  ++dialog.index;
  if (dialog.index >= dialog.conflicts.size()) dialog.done = true;
}

void record_conflict_choices(ConflictResolutionDialog& dialog) {
  for (const auto& [trigger, choice] : dialog.choices) {
    auto written = dialog.recorded.find(trigger);
    if (written != dialog.recorded.end() && written->second == choice) continue;
    record_decision(trigger, choice);
    dialog.recorded[trigger] = choice;
  }
}

bool conflict_dialog_finished(const ConflictResolutionDialog& dialog) {
  return dialog.done || dialog.index >= dialog.conflicts.size();
}

// ---- The window -------------------------------------------------------------------

namespace {

const ImVec2 kPanelSize(600, 400);
const ImVec2 kChoiceButtonSize(120, 40);
const ImVec2 kCancelButtonSize(100, 40);
constexpr float kButtonSpacing = 8;

// A block of lines centred as a whole in the current column, so the
// indentation of the printed JSON stays visible.
void centered_block(std::string_view block, float size) {
  ImFont* font = theme_font(size);
  std::vector<std::string_view> lines;
  float widest = 0;
  size_t start = 0;
  while (start <= block.size()) {
    size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(start, end - start);
    lines.push_back(line);
    widest =
        std::max(widest, font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, line.data(), line.data() + line.size()).x);
    start = end + 1;
  }
  const float left = ImGui::GetCursorPosX();
  const float free = ImGui::GetContentRegionAvail().x - widest;
  const float offset = free > 0 ? std::floor(free * 0.5f) : 0.0f;
  for (std::string_view line : lines) {
    ImGui::SetCursorPosX(left + offset);
    text(line.empty() ? std::string_view(" ") : line, size);
  }
}

void draw_side(const char* heading, const ConflictSide& side) {
  centered_text(heading, kTextStyles.body, std::nullopt, true);
  ImGui::Separator();
  centered_text(conflict_time_label(side.updated_at), kTextStyles.body);
  gap(5);
  ConflictPreview preview = conflict_preview(side.data);
  centered_block(preview.text, kTextStyles.body);
  if (preview.cut) centered_text("...", kTextStyles.body);
}

ConflictAction draw_conflict(const ConflictResolutionDialog& dialog) {
  // The panel works on its own copy, so nothing it does can reach the list.
  const SyncConflict conflict = dialog.conflicts[dialog.index];
  ConflictAction action = ConflictAction::None;
  ImGui::SetNextWindowSize(kPanelSize, ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Conflict Resolution", nullptr, ImGuiWindowFlags_NoCollapse)) {
    text(conflict_heading(dialog.index, dialog.conflicts.size()), kTextStyles.heading, std::nullopt, true);
    ImGui::Separator();
    text(conflict_document_label(conflict), kTextStyles.body);
    gap(10);

    // A table rather than the legacy columns: a separator drawn inside a
    // legacy column pushed the other column's rows one line down.
    if (ImGui::BeginTable("##sides", 2, ImGuiTableFlags_BordersInnerV)) {
      ImGui::TableNextColumn();
      draw_side("Local Version", conflict.local);
      ImGui::TableNextColumn();
      draw_side("Cloud Version", conflict.cloud);
      ImGui::EndTable();
    }
    gap(20);

    if (add_button(primary_button("Use Local"), kChoiceButtonSize).clicked) action = ConflictAction::UseLocal;
    ImGui::SameLine(0, kButtonSpacing);
    if (add_button(primary_button("Use Cloud"), kChoiceButtonSize).clicked && action == ConflictAction::None)
      action = ConflictAction::UseCloud;
    if (offers_keep_both(conflict)) {
      ImGui::SameLine(0, kButtonSpacing);
      if (add_button(secondary_button("Keep Both"), kChoiceButtonSize).clicked && action == ConflictAction::None)
        action = ConflictAction::KeepBoth;
    }
    ImGui::SameLine();
    const float free = ImGui::GetContentRegionAvail().x - kCancelButtonSize.x;
    if (free > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + free);
    if (add_button(cancel_button(), kCancelButtonSize).clicked && action == ConflictAction::None)
      action = ConflictAction::Cancel;
  }
  ImGui::End();
  return action;
}

class ConflictWindow final : public WindowApp {
 public:
  explicit ConflictWindow(ConflictResolutionDialog& dialog) : dialog_(dialog) {}
  void update(WindowContext& window) override { conflict_dialog_update(dialog_, window); }

 private:
  ConflictResolutionDialog& dialog_;
};

}  // namespace

void conflict_dialog_update(ConflictResolutionDialog& dialog, WindowContext& window) {
  set_visuals(themed_visuals());
  if (!dialog.conflicts.empty() && !dialog.done && dialog.index < dialog.conflicts.size()) {
    const ConflictAction action = draw_conflict(dialog);
    apply_conflict_action(dialog, action);
    // The next conflict is drawn at once, not at the next mouse move.
    if (action != ConflictAction::None) window.request_repaint();
  }
  record_conflict_choices(dialog);
  if (conflict_dialog_finished(dialog)) window.close();
}

std::unique_ptr<WindowApp> conflict_dialog_app_creator(WindowContext&, ConflictResolutionDialog& dialog) {
  apply_theme();
  return std::make_unique<ConflictWindow>(dialog);
}

Status run_conflict_resolution_window(std::vector<SyncConflict> conflicts) {
  ConflictResolutionDialog dialog = new_conflict_resolution_dialog(std::move(conflicts));
  // The tray command registers the kind before it opens the window; a
  // refusal here therefore does not stop the window.
  std::optional<uint32_t> registration = register_window(WindowKind::ConflictResolution);
  const WindowOptions options = tray_window_options(kConflictWindowTitle, ImVec2(700, 500), true);
  Status ran = run_window(options, [&](WindowContext& window) { return conflict_dialog_app_creator(window, dialog); });
  // Choices made in a frame the window did not finish still count.
  record_conflict_choices(dialog);
  if (registration) unregister_window(*registration);
  if (!ran) return std::move(ran).error().wrap("Failed to run conflict resolution dialog");
  return success();
}

}  // namespace brevora
