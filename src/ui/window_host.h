// The host of every GUI window: a native window with an OpenGL context and a
// Dear ImGui context of its own, run to completion on the calling thread.
//
// While a window runs, its loop pumps every message of the thread, so the
// keyboard hook, the tray icon and the overlay of the main thread keep
// working. Between frames it sleeps until a message arrives (or a repaint
// that a window asked for falls due): an idle window costs no CPU.
//
// Sizes and positions are points: 96-DPI pixels. Windows are created
// DPI-unaware, so the system scales them on high-DPI screens and a window
// keeps its size whatever the process's DPI awareness.
#pragma once

#include <windows.h>

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace brevora {

// Straight (not premultiplied) 8-bit RGBA, rows top to bottom.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes
};

struct WindowOptions {
  std::string title;
  ImVec2 inner_size{400, 300};
  // Top-left corner of the whole window (frame included) on the screen.
  std::optional<ImVec2> position;
  // Centred on the primary display; used only without a position.
  bool centered = false;
  bool resizable = true;
  std::optional<ImVec2> min_inner_size;
  std::optional<ImVec2> max_inner_size;
  bool always_on_top = false;
  std::optional<RgbaImage> icon;
};

// What a running window offers the code that draws it.
class WindowContext {
 public:
  virtual ~WindowContext() = default;

  // Ends the window after the current frame.
  virtual void close() = 0;
  virtual bool closing() const = 0;
  // Resizes the inner area, keeping the top-left corner.
  virtual void set_inner_size(ImVec2 size) = 0;
  // Another frame as soon as this one is done / after `delay`, even if no
  // input arrives (animations, timers shown in the window).
  virtual void request_repaint() = 0;
  virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
  // A texture holding `image`, made on first use of `name` and kept until
  // the window closes.
  virtual ImTextureID texture(std::string_view name, const RgbaImage& image) = 0;
  virtual HWND native_window() const = 0;
  // Frames drawn before the current one (0 during the first frame).
  virtual uint64_t frame_number() const = 0;
};

// The drawing and logic object of one window.
class WindowApp {
 public:
  virtual ~WindowApp() = default;
  // One frame, between the toolkit's NewFrame and Render.
  virtual void update(WindowContext& window) = 0;
  // The title-bar close box or Alt+F4; false keeps the window open.
  virtual bool on_close_requested(WindowContext&) { return true; }
};

// Called once the window, its GUI context and the renderer exist, before the
// first frame (fonts and styles are set up here).
using WindowAppFactory = std::function<std::unique_ptr<WindowApp>(WindowContext&)>;

// Opens the window, runs it until it closes and tears it down. Errors are
// the toolkit's own (no display, no OpenGL 3, ...). A WM_QUIT taken from the
// queue while the window runs closes it and is posted again afterwards, so
// the caller's loop still sees it.
Status run_window(const WindowOptions& options, const WindowAppFactory& make_app);

// The primary screen in points (GetSystemMetrics SM_CXSCREEN, SM_CYSCREEN).
ImVec2 primary_screen_size();

// A window that only draws, for the common case.
class FunctionApp : public WindowApp {
 public:
  explicit FunctionApp(std::function<void(WindowContext&)> draw) : draw_(std::move(draw)) {}
  void update(WindowContext& window) override { draw_(window); }

 private:
  std::function<void(WindowContext&)> draw_;
};

}  // namespace brevora
