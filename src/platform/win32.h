// Thin RAII owners for Windows resources and the few Win32 look-ups that
// every module shares (error texts, known folders, environment).
#pragma once

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace brevora {

// Windows errors the way Windows itself shows them: the system's message,
// then the code, a Win32 error in decimal and an HRESULT in hexadecimal:
// "Access is denied. (error 5)", "Access is denied. (0x80070005)". A code
// the system has no message for is only the code: "error 1234".
std::string windows_error_message(DWORD code);
std::string hresult_message(HRESULT hr);
// The same from a message already looked up (trailing line breaks go).
std::string format_windows_error(std::string_view system_message, DWORD code);
std::string format_hresult(std::string_view system_message, HRESULT hr);
// `context` with the system's message for GetLastError() as its cause.
Error last_error(std::string context);
Error hresult_error(std::string context, HRESULT hr);

template <typename Traits>
class UniqueResource {
 public:
  using Type = typename Traits::Type;
  UniqueResource() = default;
  explicit UniqueResource(Type value) : value_(value) {}
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueResource() { reset(); }

  Type get() const { return value_; }
  bool valid() const { return Traits::valid(value_); }
  explicit operator bool() const { return valid(); }
  Type release() { return std::exchange(value_, Traits::invalid()); }
  void reset(Type value = Traits::invalid()) {
    if (Traits::valid(value_)) Traits::close(value_);
    value_ = value;
  }
  // For out-parameters of Win32 calls.
  Type* put() {
    reset();
    return &value_;
  }

 private:
  Type value_ = Traits::invalid();
};

struct HandleTraits {
  using Type = HANDLE;
  static Type invalid() { return nullptr; }
  static bool valid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Type h) { CloseHandle(h); }
};
struct RegKeyTraits {
  using Type = HKEY;
  static Type invalid() { return nullptr; }
  static bool valid(Type h) { return h != nullptr; }
  static void close(Type h) { RegCloseKey(h); }
};
struct WindowTraits {
  using Type = HWND;
  static Type invalid() { return nullptr; }
  static bool valid(Type h) { return h != nullptr; }
  static void close(Type h) { DestroyWindow(h); }
};
struct IconTraits {
  using Type = HICON;
  static Type invalid() { return nullptr; }
  static bool valid(Type h) { return h != nullptr; }
  static void close(Type h) { DestroyIcon(h); }
};
struct GdiObjectTraits {
  using Type = HGDIOBJ;
  static Type invalid() { return nullptr; }
  static bool valid(Type h) { return h != nullptr; }
  static void close(Type h) { DeleteObject(h); }
};
struct MenuTraits {
  using Type = HMENU;
  static Type invalid() { return nullptr; }
  static bool valid(Type h) { return h != nullptr; }
  static void close(Type h) { DestroyMenu(h); }
};
struct WinEventHookTraits {
  using Type = HWINEVENTHOOK;
  static Type invalid() { return nullptr; }
  static bool valid(Type h) { return h != nullptr; }
  static void close(Type h) { UnhookWinEvent(h); }
};

using UniqueHandle = UniqueResource<HandleTraits>;
using UniqueRegKey = UniqueResource<RegKeyTraits>;
using UniqueWindow = UniqueResource<WindowTraits>;
using UniqueIcon = UniqueResource<IconTraits>;
using UniqueGdiObject = UniqueResource<GdiObjectTraits>;
using UniqueMenu = UniqueResource<MenuTraits>;
using UniqueWinEventHook = UniqueResource<WinEventHookTraits>;

// A platform icon from straight 8-bit RGBA pixels, rows top to bottom.
// Errors: "Failed to create icon" with the cause beneath.
Result<UniqueIcon> icon_from_rgba(const std::vector<uint8_t>& pixels, int width, int height);

// One keyboard event for SendInput; its time is zero, so the system stamps
// it, and it carries no extra information.
INPUT key_input(WORD virtual_key, WORD scan, DWORD flags);

// A COM interface pointer that releases what it holds.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr& other) : ptr_(other.ptr_) {
    if (ptr_) ptr_->AddRef();
  }
  ComPtr& operator=(const ComPtr& other) {
    if (this != &other) {
      if (other.ptr_) other.ptr_->AddRef();
      reset();
      ptr_ = other.ptr_;
    }
    return *this;
  }
  ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  ~ComPtr() { reset(); }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  T** put() {
    reset();
    return &ptr_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (ptr_) std::exchange(ptr_, nullptr)->Release();
  }

 private:
  T* ptr_ = nullptr;
};

// Initialises COM for the calling thread for the lifetime of the object.
class ComApartment {
 public:
  explicit ComApartment(DWORD model) : hr_(CoInitializeEx(nullptr, model)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  HRESULT result() const { return hr_; }
  bool ok() const { return SUCCEEDED(hr_); }

 private:
  HRESULT hr_;
};

// "uxtheme.dll", loaded once and never freed: the overlay and the toasts
// ask it on every paint.
Result<HMODULE> load_uxtheme();
// Whether Windows apps should use the dark theme; asked anew on every call.
// Dark unless the system says light: its undocumented dark-mode export
// first, else the personalisation value AppsUseLightTheme.
bool is_dark_mode();

// A known folder such as FOLDERID_RoamingAppData.
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id);
// The user's temporary folder.
std::filesystem::path temp_folder();

// The process's command-line arguments, the program path first, in UTF-8.
std::vector<std::string> process_arguments();

// Environment variables in UTF-8; nothing when unset.
std::optional<std::string> get_env(std::string_view name);
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

// The running executable's absolute path (GetModuleFileNameW), without a
// leading "\\?\".
Result<std::filesystem::path> executable_path();
// The system folder (GetSystemDirectoryW), e.g. C:\Windows\System32.
Result<std::filesystem::path> system_folder();

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
std::wstring quote_command_line_argument(std::wstring_view argument);

// The program's quoted path, then each argument quoted.
std::wstring program_command_line(const std::filesystem::path& program, const std::vector<std::wstring>& arguments);

// The standard handles a started program gets; each must be inheritable.
struct ChildStandardHandles {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

struct StartOptions {
  DWORD creation_flags = 0;
  // Given, the program gets these and inherits every inheritable handle;
  // otherwise it inherits none.
  std::optional<ChildStandardHandles> standard_handles;
};

// Starts `program` (an absolute path: the search path and the current folder
// are never consulted) with the whole `command_line`, whose first item is
// the program, in the current folder, and does not wait for it.
// Errors: "Failed to start <file name>" with the system's cause.
Result<UniqueHandle> start_program(const std::filesystem::path& program, std::wstring command_line,
                                   const StartOptions& options = {});

struct ProgramOutput {
  DWORD exit_code = 0;
  std::string output;  // the standard output, as bytes
  std::string errors;  // the standard error, when it is captured
};

struct ProgramOptions {
  bool capture_errors = false;  // otherwise the standard error is discarded
  DWORD creation_flags = CREATE_NO_WINDOW;
  // Past it the program is ended and the run is an error; none waits for good.
  std::optional<std::chrono::milliseconds> time_limit;
};

// Starts `program` (an absolute path: the search path and the current folder
// are never consulted) with `arguments`, waits for it and returns its
// standard output (and, when asked, its standard error).
// Errors: "Failed to start <file name>" with the system's cause,
// "<file name> did not finish within <n> s".
Result<ProgramOutput> run_program_capture(const std::filesystem::path& program,
                                          const std::vector<std::wstring>& arguments,
                                          const ProgramOptions& options = {});

// How an address is handed to the default browser.
struct BrowserOpening {
  // How long to wait for the launcher the system starts, whose non-zero exit
  // code is then a failure; none returns once the system has the address.
  std::optional<std::chrono::milliseconds> launcher_wait;
};

// Hands `address` to the system to open in the default browser, without
// error windows of the system's own. Errors: "Failed to open <what>" with
// the cause "The browser could not be started" (the system's message
// beneath) or "The browser launcher failed with exit code <n>". The address
// itself appears only as `what`, for addresses that hold a credential.
Status open_in_browser(std::string_view address, std::string_view what, const BrowserOpening& how = {});

// A registry string value (REG_SZ or REG_EXPAND_SZ, not expanded) without
// its trailing NULs.
Result<std::wstring> read_registry_string(HKEY root, const wchar_t* subkey, const wchar_t* value);

}  // namespace brevora
