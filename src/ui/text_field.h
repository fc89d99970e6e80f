// Text fields bound to std::string for the editor and PIN windows: the
// toolkit's fields work on fixed buffers, these grow the string as the
// user types.
#pragma once

#include <imgui.h>

#include <string>

namespace brevora {

bool input_text(const char* id, std::string& text, ImGuiInputTextFlags flags = 0);
bool input_text_multiline(const char* id, std::string& text, ImVec2 size, ImGuiInputTextFlags flags = 0);
// A masked single-line field `width` points wide (0: the toolkit's default).
bool input_secret(const char* id, std::string& text, float width = 0);

}  // namespace brevora
