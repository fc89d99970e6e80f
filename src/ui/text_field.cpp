/*
 * Lets ImGui edit a std::string in place: each wrapper offers the string's storage as the buffer,
 * and one shared callback enlarges it when the text outgrows it.
 */
#include "text_field.h"

namespace brevora {
namespace {

int grow_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* text = static_cast<std::string*>(data->UserData);
    text->resize(static_cast<size_t>(data->BufTextLen));
    // The resize may have moved the characters, so ImGui must be given the new address or it would
    // go on writing to the old one.
    data->Buf = text->data();
  }
  return 0;
}

}  // namespace

bool input_text(const char* id, std::string& text, ImGuiInputTextFlags flags) {
  return ImGui::InputText(id, text.data(), text.capacity() + 1, flags | ImGuiInputTextFlags_CallbackResize, grow_string,
                          &text);
}

bool input_text_multiline(const char* id, std::string& text, ImVec2 size, ImGuiInputTextFlags flags) {
  return ImGui::InputTextMultiline(id, text.data(), text.capacity() + 1, size,
                                   flags | ImGuiInputTextFlags_CallbackResize, grow_string, &text);
}

bool input_secret(const char* id, std::string& text, float width) {
  if (width > 0) ImGui::SetNextItemWidth(width);
  return input_text(id, text, ImGuiInputTextFlags_Password);
}

}  // namespace brevora
