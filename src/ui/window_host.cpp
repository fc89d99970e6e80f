#include "window_host.h"

#include <GL/gl.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_win32.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <type_traits>

#include "renderer_gl.h"
#include "symbol_glyphs.h"
#include "text.h"
#include "win32.h"

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

namespace brevora {
namespace {

constexpr wchar_t kWindowClass[] = L"BrevoraGuiWindow";
// Frames drawn after the last input: the toolkit settles hover and layout
// changes over a couple of frames.
constexpr int kSettleFrames = 3;
// A focused text field blinks its cursor; nothing else animates by itself.
constexpr std::chrono::milliseconds kCaretBlinkRepaint{400};

// OpenGL, loaded when the first window opens and released when the last one
// has closed: a program that shows no window never maps it, and one whose
// windows have closed gives it back (the system may still keep it, and what
// its driver loaded, for reasons of its own). Every window holds it from
// before its context is made until after the context is gone, so the
// library stays loaded as long as any window may call into it.
class OpenGl {
 public:
  // The process's one table, loading the library if no window holds it.
  static Result<std::shared_ptr<const OpenGl>> acquire();
  ~OpenGl() {
    // The renderer's table points into this load of the library: emptied
    // before the library goes, unless a later load has filled it since.
    forget_renderer_functions(load_);
    FreeLibrary(module_);
  }
  OpenGl(const OpenGl&) = delete;
  OpenGl& operator=(const OpenGl&) = delete;

  // With the window's new context current: the renderer backend's table,
  // filled by the first window of this load of the library and checked
  // against this window's context by every later one.
  Status load_renderer() const { return load_renderer_functions(load_, module_, get_proc_address); }

  decltype(&wglCreateContext) create_context = nullptr;
  decltype(&wglDeleteContext) delete_context = nullptr;
  decltype(&wglMakeCurrent) make_current = nullptr;
  decltype(&wglGetCurrentContext) current_context = nullptr;
  decltype(&wglGetCurrentDC) current_dc = nullptr;
  decltype(&wglGetProcAddress) get_proc_address = nullptr;
  decltype(&glGenTextures) gen_textures = nullptr;
  decltype(&glDeleteTextures) delete_textures = nullptr;
  decltype(&glBindTexture) bind_texture = nullptr;
  decltype(&glTexParameteri) tex_parameter = nullptr;
  decltype(&glPixelStorei) pixel_store = nullptr;
  decltype(&glTexImage2D) tex_image = nullptr;
  decltype(&glViewport) viewport = nullptr;
  decltype(&glClearColor) clear_color = nullptr;
  decltype(&glClear) clear = nullptr;

 private:
  OpenGl(HMODULE module, uint64_t load) : module_(module), load_(load) {}
  Status load_functions();

  HMODULE module_;
  // Which load of the library this is, for the renderer's table.
  uint64_t load_;
};

Status OpenGl::load_functions() {
  bool missing = false;
  auto load = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
        reinterpret_cast<void*>(GetProcAddress(module_, name)));
    missing = missing || !function;
  };
  load(create_context, "wglCreateContext");
  load(delete_context, "wglDeleteContext");
  load(make_current, "wglMakeCurrent");
  load(current_context, "wglGetCurrentContext");
  load(current_dc, "wglGetCurrentDC");
  load(get_proc_address, "wglGetProcAddress");
  load(gen_textures, "glGenTextures");
  load(delete_textures, "glDeleteTextures");
  load(bind_texture, "glBindTexture");
  load(tex_parameter, "glTexParameteri");
  load(pixel_store, "glPixelStorei");
  load(tex_image, "glTexImage2D");
  load(viewport, "glViewport");
  load(clear_color, "glClearColor");
  load(clear, "glClear");
  if (missing) return Error("Failed to load OpenGL: opengl32.dll lacks a function windows need");
  return success();
}

Result<std::shared_ptr<const OpenGl>> OpenGl::acquire() {
  // Never destroyed: a window may still start or end while the program exits.
  static auto* mutex = new std::mutex;
  static auto* shared = new std::weak_ptr<const OpenGl>;
  static uint64_t loads = 0;
  std::lock_guard lock(*mutex);
  if (auto existing = shared->lock()) return existing;
  HMODULE module = LoadLibraryW(L"opengl32.dll");
  if (!module) return last_error("Failed to load OpenGL");
  std::shared_ptr<OpenGl> library(new OpenGl(module, ++loads));
  if (auto loaded = library->load_functions(); !loaded) return std::move(loaded).error();
  *shared = library;
  return std::shared_ptr<const OpenGl>(std::move(library));
}

// Makes the calling thread DPI-unaware for the lifetime of the object, so
// windows created meanwhile work in 96-DPI points and are scaled by the
// system. The call is looked up: older systems lack it.
class ThreadDpiUnaware {
 public:
  ThreadDpiUnaware() {
    using Fn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    set_ = user32
               ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(user32, "SetThreadDpiAwarenessContext")))
               : nullptr;
    if (set_) previous_ = set_(DPI_AWARENESS_CONTEXT_UNAWARE);
  }
  ThreadDpiUnaware(const ThreadDpiUnaware&) = delete;
  ThreadDpiUnaware& operator=(const ThreadDpiUnaware&) = delete;
  ~ThreadDpiUnaware() {
    if (set_ && previous_) set_(previous_);
  }

 private:
  DPI_AWARENESS_CONTEXT(WINAPI* set_)(DPI_AWARENESS_CONTEXT) = nullptr;
  DPI_AWARENESS_CONTEXT previous_ = nullptr;
};

// Selects a GUI context as the thread's current one and restores the
// previous one afterwards: the window procedure of an outer window may run
// while a nested window is the current one.
class CurrentGui {
 public:
  explicit CurrentGui(ImGuiContext* context) : previous_(ImGui::GetCurrentContext()) {
    ImGui::SetCurrentContext(context);
  }
  CurrentGui(const CurrentGui&) = delete;
  CurrentGui& operator=(const CurrentGui&) = delete;
  ~CurrentGui() { ImGui::SetCurrentContext(previous_); }

 private:
  ImGuiContext* previous_;
};

// Questions the system asks a window that change nothing on it; Wine asks
// for hit tests now and then while the cursor rests over a window.
bool needs_no_frame(UINT message) {
  switch (message) {
    case WM_NCHITTEST:
    case WM_SETCURSOR:
    case WM_GETMINMAXINFO:
    case WM_GETICON:
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH:
    case WM_GETOBJECT:
    case WM_NCMOUSEMOVE:
      return true;
    default:
      return false;
  }
}

bool is_input_edge(UINT message) {
  switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MBUTTONDBLCLK:
    case WM_XBUTTONDOWN:
    case WM_XBUTTONUP:
    case WM_XBUTTONDBLCLK:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      return true;
    default:
      return false;
  }
}

// Messages that only bring input for the toolkit: they cannot have spoilt
// what the window shows, so a frame they cause that draws exactly what is
// on the screen need not be put there again.
bool is_input_only(UINT message) {
  switch (message) {
    case WM_MOUSEMOVE:
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
    case WM_MOUSELEAVE:
    case WM_CHAR:
    case WM_SYSCHAR:
    case WM_UNICHAR:
    case WM_DEADCHAR:
    case WM_SYSDEADCHAR:
      return true;
    default:
      return is_input_edge(message);
  }
}

// Appends the bytes of `value` to `out`.
void append_raw(std::vector<char>& out, const void* bytes, size_t size) {
  if (size == 0) return;
  const size_t at = out.size();
  out.resize(at + size);
  std::memcpy(out.data() + at, bytes, size);
}

template <typename T>
void append_bytes(std::vector<char>& out, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  append_raw(out, &value, sizeof(T));
}

// Everything the renderer turns into pixels: two frames with the same
// description draw the same pixels.
void describe_frame(const ImDrawData& data, const RECT& client, const ImVec4& fill, std::vector<char>& out) {
  out.clear();
  append_bytes(out, client);
  append_bytes(out, fill);
  append_bytes(out, data.DisplayPos);
  append_bytes(out, data.DisplaySize);
  append_bytes(out, data.FramebufferScale);
  append_bytes(out, data.CmdListsCount);
  for (int list = 0; list < data.CmdListsCount; ++list) {
    const ImDrawList& draw = *data.CmdLists[list];
    append_bytes(out, draw.CmdBuffer.Size);
    for (const ImDrawCmd& command : draw.CmdBuffer) {
      append_bytes(out, command.ClipRect);
      append_bytes(out, command.TextureId);
      append_bytes(out, command.VtxOffset);
      append_bytes(out, command.IdxOffset);
      append_bytes(out, command.ElemCount);
      append_bytes(out, command.UserCallback);
      append_bytes(out, command.UserCallbackData);
    }
    for (const ImDrawVert& vertex : draw.VtxBuffer) {
      append_bytes(out, vertex.pos);
      append_bytes(out, vertex.uv);
      append_bytes(out, vertex.col);
    }
    append_bytes(out, draw.VtxBuffer.Size);
    append_raw(out, draw.IdxBuffer.Data, static_cast<size_t>(draw.IdxBuffer.size_in_bytes()));
  }
}

class WindowHost final : public WindowContext {
 public:
  WindowHost(const WindowOptions& options, std::shared_ptr<const OpenGl> opengl)
      : options_(options), opengl_(std::move(opengl)) {}
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;
  ~WindowHost() override { tear_down(); }

  Status run(const WindowAppFactory& make_app);

  void close() override { closing_ = true; }
  bool closing() const override { return closing_; }
  void set_inner_size(ImVec2 size) override;
  void request_repaint() override { frames_owed_ = std::max(frames_owed_, 1); }
  void request_repaint_after(std::chrono::milliseconds delay) override;
  ImTextureID texture(std::string_view name, const RgbaImage& image) override;
  HWND native_window() const override { return hwnd_; }
  uint64_t frame_number() const override { return frame_number_; }

 private:
  static void register_window_class();
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle_message(UINT message, WPARAM wparam, LPARAM lparam);

  DWORD window_style() const;
  DWORD window_ex_style() const;
  SIZE outer_size(ImVec2 inner) const;
  Status create_native_window();
  Status create_gl_context();
  Status create_gui();
  void pump_messages();
  void wait_for_messages();
  void render_frame();
  void make_gl_current();
  void tear_down();

  WindowOptions options_;
  std::shared_ptr<const OpenGl> opengl_;
  HWND hwnd_ = nullptr;
  HDC dc_ = nullptr;
  HGLRC gl_ = nullptr;
  ImGuiContext* gui_ = nullptr;
  // The thread's current GUI context before this window made its own.
  ImGuiContext* gui_before_ = nullptr;
  bool win32_backend_ = false;
  bool gl_backend_ = false;
  std::unique_ptr<WindowApp> app_;
  UniqueIcon icon_;
  std::map<std::string, GLuint, std::less<>> textures_;

  bool closing_ = false;
  std::optional<WPARAM> quit_code_;
  int frames_owed_ = 2;
  bool input_edge_ = false;
  bool in_frame_ = false;
  bool in_size_move_ = false;
  std::optional<std::chrono::steady_clock::time_point> repaint_at_;
  uint64_t frame_number_ = 0;
  // What the screen shows, as describe_frame puts it, and whether anything
  // but input came since (a paint, a resize, a change of focus: the
  // system's, which may have spoilt the pixels). A frame drawing the same
  // thing on an unspoilt screen is not rendered: the frames after an input
  // are drawn to let the toolkit settle, and mostly draw what the first did.
  std::vector<char> on_screen_;
  std::vector<char> this_frame_;
  bool screen_spoilt_ = true;
};

void WindowHost::register_window_class() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    // An own device context per window: the OpenGL context is bound to it.
    window_class.style = CS_OWNDC | CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = &WindowHost::window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = kWindowClass;
    RegisterClassExW(&window_class);
  });
}

LRESULT CALLBACK WindowHost::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* host = static_cast<WindowHost*>(create->lpCreateParams);
    host->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(host));
  }
  auto* host = reinterpret_cast<WindowHost*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!host) return DefWindowProcW(hwnd, message, wparam, lparam);
  return host->handle_message(message, wparam, lparam);
}

LRESULT WindowHost::handle_message(UINT message, WPARAM wparam, LPARAM lparam) {
  if (gui_ && win32_backend_) {
    CurrentGui use(gui_);
    if (ImGui_ImplWin32_WndProcHandler(hwnd_, message, wparam, lparam)) return TRUE;
  }
  if (!needs_no_frame(message)) {
    frames_owed_ = std::max(frames_owed_, kSettleFrames);
    if (!is_input_only(message)) screen_spoilt_ = true;
  }
  if (is_input_edge(message)) input_edge_ = true;

  switch (message) {
    case WM_CLOSE:
      if (!app_ || app_->on_close_requested(*this)) closing_ = true;
      return 0;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      if (options_.min_inner_size) {
        SIZE size = outer_size(*options_.min_inner_size);
        info->ptMinTrackSize = {size.cx, size.cy};
      }
      if (options_.max_inner_size) {
        SIZE size = outer_size(*options_.max_inner_size);
        info->ptMaxTrackSize = {size.cx, size.cy};
        info->ptMaxSize = {size.cx, size.cy};
      }
      return 0;
    }
    case WM_PAINT:
      // Validating is required: an unvalidated window gets WM_PAINT forever
      // and the loop would never sleep.
      ValidateRect(hwnd_, nullptr);
      // The system's sizing loop runs instead of ours while the frame is
      // dragged; draw from here so the content follows.
      if (in_size_move_ && !in_frame_) render_frame();
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_ENTERSIZEMOVE:
      in_size_move_ = true;
      return 0;
    case WM_EXITSIZEMOVE:
      in_size_move_ = false;
      return 0;
    case WM_SYSCOMMAND:
      // Alt alone would enter the system menu's modal mode and swallow keys.
      if ((wparam & 0xFFF0) == SC_KEYMENU) return 0;
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, wparam, lparam);
}

DWORD WindowHost::window_style() const {
  return options_.resizable ? WS_OVERLAPPEDWINDOW : (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
}

DWORD WindowHost::window_ex_style() const { return WS_EX_APPWINDOW | (options_.always_on_top ? WS_EX_TOPMOST : 0); }

SIZE WindowHost::outer_size(ImVec2 inner) const {
  RECT rect{0, 0, static_cast<LONG>(inner.x + 0.5f), static_cast<LONG>(inner.y + 0.5f)};
  AdjustWindowRectEx(&rect, window_style(), FALSE, window_ex_style());
  return {rect.right - rect.left, rect.bottom - rect.top};
}

Status WindowHost::create_native_window() {
  register_window_class();
  SIZE size = outer_size(options_.inner_size);
  int x = CW_USEDEFAULT;
  int y = CW_USEDEFAULT;
  if (options_.position) {
    x = static_cast<int>(options_.position->x);
    y = static_cast<int>(options_.position->y);
  } else if (options_.centered) {
    x = (GetSystemMetrics(SM_CXSCREEN) - size.cx) / 2;
    y = (GetSystemMetrics(SM_CYSCREEN) - size.cy) / 2;
  }
  std::wstring title = to_wide(options_.title);
  HWND hwnd = CreateWindowExW(window_ex_style(), kWindowClass, title.c_str(), window_style(), x, y, size.cx, size.cy,
                              nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (!hwnd) return last_error("Failed to create window");
  hwnd_ = hwnd;
  if (options_.icon) {
    auto icon = icon_from_rgba(options_.icon->pixels, options_.icon->width, options_.icon->height);
    if (icon) {
      icon_ = std::move(icon.value());
      SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_.get()));
      SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_.get()));
    }
  }
  return success();
}

Status WindowHost::create_gl_context() {
  dc_ = GetDC(hwnd_);
  if (!dc_) return last_error("Failed to get the window's device context");
  PIXELFORMATDESCRIPTOR format{};
  format.nSize = sizeof(format);
  format.nVersion = 1;
  format.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  format.iPixelType = PFD_TYPE_RGBA;
  format.cColorBits = 32;
  format.cAlphaBits = 8;
  format.iLayerType = PFD_MAIN_PLANE;
  int index = ChoosePixelFormat(dc_, &format);
  if (index == 0) return last_error("Failed to choose a pixel format");
  if (!SetPixelFormat(dc_, index, &format)) return last_error("Failed to set the pixel format");
  gl_ = opengl_->create_context(dc_);
  if (!gl_) return last_error("Failed to create an OpenGL context");
  if (!opengl_->make_current(dc_, gl_)) return last_error("Failed to activate the OpenGL context");
  // Frames wait for the display's refresh when the driver offers it, so a
  // burst of mouse moves cannot drive the frame rate up.
  using SwapInterval = BOOL(WINAPI*)(int);
  if (auto swap_interval =
          reinterpret_cast<SwapInterval>(reinterpret_cast<void*>(opengl_->get_proc_address("wglSwapIntervalEXT"))))
    swap_interval(1);
  return success();
}

Status WindowHost::create_gui() {
  // The toolkit makes a new context the thread's current one if it has
  // none, and the window's code outside a frame relies on that; what was
  // current before is put back when the window ends (tear_down).
  gui_before_ = ImGui::GetCurrentContext();
  gui_ = ImGui::CreateContext();
  if (!gui_) return Error("Failed to create the GUI context");
  CurrentGui use(gui_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // positions and sizes are the program's to set
  io.LogFilename = nullptr;
  ImGui::StyleColorsLight();
  // The toolkit's own font, with the windows' symbols, for windows that keep
  // it; a themed window builds its own fonts over it.
  io.Fonts->AddFontDefault();
  build_atlas_with_symbols(*io.Fonts);
  if (!ImGui_ImplWin32_Init(hwnd_)) return Error("Failed to initialise the GUI's Win32 backend");
  win32_backend_ = true;
  // Before the renderer backend, which calls OpenGL through the table from
  // its first step on.
  if (auto loaded = opengl_->load_renderer(); !loaded) return loaded;
  if (!ImGui_ImplOpenGL3_Init("#version 130"))
    return Error("Failed to initialise the GUI's OpenGL renderer (OpenGL 3.0 or newer is needed)");
  gl_backend_ = true;
  return success();
}

void WindowHost::set_inner_size(ImVec2 size) {
  options_.inner_size = size;
  SIZE outer = outer_size(size);
  SetWindowPos(hwnd_, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void WindowHost::request_repaint_after(std::chrono::milliseconds delay) {
  auto when = std::chrono::steady_clock::now() + delay;
  if (!repaint_at_ || when < *repaint_at_) repaint_at_ = when;
}

ImTextureID WindowHost::texture(std::string_view name, const RgbaImage& image) {
  if (auto found = textures_.find(name); found != textures_.end())
    return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(found->second));
  make_gl_current();
  GLuint id = 0;
  opengl_->gen_textures(1, &id);
  opengl_->bind_texture(GL_TEXTURE_2D, id);
  opengl_->tex_parameter(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  opengl_->tex_parameter(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  opengl_->pixel_store(GL_UNPACK_ROW_LENGTH, 0);
  opengl_->tex_image(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     image.pixels.data());
  textures_.emplace(std::string(name), id);
  return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(id));
}

void WindowHost::make_gl_current() {
  if (opengl_->current_context() != gl_) opengl_->make_current(dc_, gl_);
}

void WindowHost::pump_messages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      quit_code_ = message.wParam;
      closing_ = true;
      return;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
    // The toolkit reads buttons and keys as states once per frame: a press
    // and its release taken in one go would never be seen. Each edge gets a
    // frame of its own.
    if (input_edge_ || closing_) {
      input_edge_ = false;
      return;
    }
  }
}

void WindowHost::wait_for_messages() {
  DWORD timeout = INFINITE;
  if (repaint_at_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*repaint_at_ - std::chrono::steady_clock::now());
    timeout = static_cast<DWORD>(std::max<int64_t>(0, left.count()));
  }
  MsgWaitForMultipleObjectsEx(0, nullptr, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
}

void WindowHost::render_frame() {
  if (in_frame_ || IsIconic(hwnd_)) return;
  in_frame_ = true;
  CurrentGui use(gui_);
  make_gl_current();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplWin32_NewFrame();
  ImGui::NewFrame();
  app_->update(*this);
  ImGui::Render();
  RECT client{};
  GetClientRect(hwnd_, &client);
  const ImVec4 fill = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  describe_frame(*ImGui::GetDrawData(), client, fill, this_frame_);
  if (screen_spoilt_ || this_frame_ != on_screen_) {
    // Cleared first: a paint during the rendering spoils this frame too.
    screen_spoilt_ = false;
    opengl_->viewport(0, 0, client.right - client.left, client.bottom - client.top);
    opengl_->clear_color(fill.x, fill.y, fill.z, 1.0f);
    opengl_->clear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    SwapBuffers(dc_);
    on_screen_.swap(this_frame_);
  }
  if (ImGui::GetIO().WantTextInput) request_repaint_after(kCaretBlinkRepaint);
  ++frame_number_;
  in_frame_ = false;
}

Status WindowHost::run(const WindowAppFactory& make_app) {
  if (auto status = create_native_window(); !status) return status;
  if (auto status = create_gl_context(); !status) return status;
  if (auto status = create_gui(); !status) return status;
  {
    CurrentGui use(gui_);
    app_ = make_app(*this);
  }
  if (!app_) return Error("The window has nothing to draw");

  bool shown = false;
  while (!closing_) {
    bool repaint_due = repaint_at_ && std::chrono::steady_clock::now() >= *repaint_at_;
    if (frames_owed_ > 0 || repaint_due) {
      if (repaint_due) repaint_at_.reset();
      if (frames_owed_ > 0) --frames_owed_;
      render_frame();
      if (!shown) {
        // The font atlas is on the graphics card now; its pixels need no
        // second copy in memory.
        {
          CurrentGui use(gui_);
          ImGui::GetIO().Fonts->ClearTexData();
        }
        // Shown after its first frame, so it never appears blank.
        ShowWindow(hwnd_, SW_SHOW);
        SetForegroundWindow(hwnd_);
        shown = true;
      }
    }
    if (closing_) break;
    pump_messages();
    if (closing_) break;
    if (frames_owed_ == 0 && !(repaint_at_ && std::chrono::steady_clock::now() >= *repaint_at_)) wait_for_messages();
  }
  return success();
}

void WindowHost::tear_down() {
  if (gui_) {
    CurrentGui use(gui_);
    if (gl_) make_gl_current();
    app_.reset();
    for (auto& [name, id] : textures_) opengl_->delete_textures(1, &id);
    textures_.clear();
    if (gl_backend_) ImGui_ImplOpenGL3_Shutdown();
    if (win32_backend_) ImGui_ImplWin32_Shutdown();
    gl_backend_ = win32_backend_ = false;
    ImGui::DestroyContext(gui_);
  }
  if (gui_) {
    // Never the freed context: the next window on the thread would write
    // into the freed memory from its first allocation on.
    ImGui::SetCurrentContext(gui_before_ == gui_ ? nullptr : gui_before_);
    gui_ = nullptr;
  }
  app_.reset();
  if (gl_) {
    if (opengl_->current_context() == gl_) opengl_->make_current(nullptr, nullptr);
    opengl_->delete_context(gl_);
    gl_ = nullptr;
  }
  if (dc_) {
    ReleaseDC(hwnd_, dc_);
    dc_ = nullptr;
  }
  if (hwnd_) {
    DestroyWindow(hwnd_);
    hwnd_ = nullptr;
  }
  icon_.reset();
  if (quit_code_) {
    PostQuitMessage(static_cast<int>(*quit_code_));
    quit_code_.reset();
  }
}

}  // namespace

Status run_window(const WindowOptions& options, const WindowAppFactory& make_app) {
  ThreadDpiUnaware points_are_pixels;
  auto opengl = OpenGl::acquire();
  if (!opengl) return std::move(opengl).error();
  HGLRC previous_gl = (*opengl)->current_context();
  HDC previous_dc = (*opengl)->current_dc();
  Status status = success();
  try {
    WindowHost host(options, *opengl);
    status = host.run(make_app);
  } catch (const std::exception& e) {
    status = Error(std::string("Window failed: ") + e.what());
  }
  if (previous_gl) (*opengl)->make_current(previous_dc, previous_gl);
  return status;
}

ImVec2 primary_screen_size() {
  ThreadDpiUnaware points_are_pixels;
  return ImVec2(static_cast<float>(GetSystemMetrics(SM_CXSCREEN)), static_cast<float>(GetSystemMetrics(SM_CYSCREEN)));
}

}  // namespace brevora
