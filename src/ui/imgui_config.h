// Build options of Dear ImGui for this program, included by imgui.h through
// IMGUI_USER_CONFIG in every unit that uses the toolkit (the library's own
// included).
#pragma once

struct ImGuiContext;

// Windows may run on two threads at once (the update dialog runs on its
// check thread while the main thread may run another). The toolkit keeps its
// current context in one pointer; a thread-local one gives every thread its
// own current context, so two windows never draw into each other's frame.
inline thread_local ImGuiContext* brevora_imgui_context = nullptr;
#define GImGui brevora_imgui_context

// Emoji and other characters outside the Basic Multilingual Plane reach the
// font atlas instead of becoming '?'.
#define IMGUI_USE_WCHAR32

// Only the current interface, so nothing here leans on names due to go.
#define IMGUI_DISABLE_OBSOLETE_FUNCTIONS

// No game controllers drive these windows; the Win32 backend then loads no
// XInput library.
#define IMGUI_IMPL_WIN32_DISABLE_GAMEPAD
