// The toast channel: notices sent from any thread, never blocking, and taken
// off one at a time by the main thread, which shows them (toast.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevora {

struct ToastMessage {
  std::string title;  // "Brevora" for every toast the program sends
  std::string message;
  bool is_error = false;
};

// 0 information, 1 success, 3 error; 2 and above count as errors.
enum class ToastLevel : uint8_t { Info = 0, Success = 1, Error = 3 };

inline bool is_error_level(ToastLevel level) { return static_cast<uint8_t>(level) >= 2; }

void send_toast(ToastMessage toast);
void show_toast(std::string message, bool is_error);
void show_toast_text(std::string_view message, bool is_error);
void show_toast_str(std::string_view message, ToastLevel level);
void show_toast_level(std::string message, ToastLevel level);

// Creates the channel; toasts sent before this are lost.
void init_toast_channel();
// Takes the next queued toast off the channel (the toast window, and tests of
// the code that sends toasts).
std::optional<ToastMessage> take_queued_toast();

}  // namespace brevora
