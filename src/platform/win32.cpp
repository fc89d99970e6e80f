/*
 * Wraps Windows calls for errors, theme, folders, environment, registry, child processes, the
 * browser and icons, and turns their results into UTF-8 text, paths, Results and owning handles.
 * Failures become an Error made from the system's message plus its code, with context around it
 * where the caller gives some. Running a program and capturing its output chains the helpers:
 * arguments are quoted into a command line, pipes are made, start_program launches the child, and
 * threads read the pipes while the caller waits. Errors taken from GetLastError must be read
 * before another call changes it.
 */
#include "win32.h"

#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "text.h"

namespace brevora {

namespace {

// The system's text for a message id, in UTF-8; empty when it has none.
std::string system_message_text(DWORD id) {
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address here,
  // hence the cast of a pointer to a pointer below and the LocalFree. Inserts are ignored because
  // no arguments are passed for placeholders such as %1.
  wchar_t* buffer = nullptr;
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, id, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  return to_utf8(text);
}

std::string_view without_trailing_space(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// System messages usually end in a line break, which has to go before the code is added: "Access
// is denied.\r\n" with "error 5" becomes "Access is denied. (error 5)". Without a message the code
// stands alone.
std::string with_code(std::string_view system_message, const std::string& code) {
  const std::string_view message = without_trailing_space(system_message);
  return message.empty() ? code : std::string(message) + " (" + code + ")";
}

}  // namespace

std::string format_windows_error(std::string_view system_message, DWORD code) {
  return with_code(system_message, "error " + std::to_string(code));
}

std::string format_hresult(std::string_view system_message, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(hr));
  return with_code(system_message, code);
}

std::string windows_error_message(DWORD code) { return format_windows_error(system_message_text(code), code); }

std::string hresult_message(HRESULT hr) {
  std::string text = system_message_text(static_cast<DWORD>(hr));
  // Not every system knows a wrapped Win32 error by its HRESULT.
  if (text.empty() && HRESULT_FACILITY(hr) == FACILITY_WIN32) text = system_message_text(HRESULT_CODE(hr));
  // The full HRESULT is shown even when the text came from the inner Win32 code: 0x80070005 is
  // described by error 5 but printed as 0x80070005.
  return format_hresult(text, hr);
}

// Call this straight after the failing call, because any API call in between may overwrite the
// thread's last error.
Error last_error(std::string context) {
  return Error(std::move(context), Error(windows_error_message(GetLastError())));
}

Error hresult_error(std::string context, HRESULT hr) { return Error(std::move(context), Error(hresult_message(hr))); }

Result<HMODULE> load_uxtheme() {
  // Both statics are set once, on the first call and in this order, so the error belongs to this
  // load. Later calls repeat the same outcome, and the module stays loaded for the life of the
  // process.
  static HMODULE module = LoadLibraryW(L"uxtheme.dll");
  static DWORD error = module ? 0 : GetLastError();
  if (!module) return Error(windows_error_message(error));
  return module;
}

bool is_dark_mode() {
  if (auto uxtheme = load_uxtheme()) {
    using ShouldAppsUseDarkMode = BOOL(WINAPI*)();
    // Asks the theme library first; when the library or the export is not found, control falls
    // through to the registry setting.
    if (auto query = reinterpret_cast<ShouldAppsUseDarkMode>(
            reinterpret_cast<void*>(GetProcAddress(*uxtheme, "ShouldAppsUseDarkMode"))))
      return query() != 0;
  }
  UniqueRegKey key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
                    KEY_READ, key.put()) != ERROR_SUCCESS)
    return true;
  DWORD value = 0;
  DWORD type = 0;
  DWORD size = sizeof(value);
  const LONG read =
      RegQueryValueExW(key.get(), L"AppsUseLightTheme", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  // Only a readable DWORD other than zero means light. A missing value, another type or a failed
  // read counts as dark, just like a missing key above.
  return !(read == ERROR_SUCCESS && type == REG_DWORD && value != 0);
}

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::optional<std::filesystem::path> result;
  if (SUCCEEDED(hr) && raw) result = std::filesystem::path(raw);
  // The buffer must be freed whether or not the call succeeded, and a null pointer is accepted.
  // The path made above already holds its own copy.
  CoTaskMemFree(raw);
  return result;
}

std::filesystem::path temp_folder() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD length = GetTempPathW(static_cast<DWORD>(std::size(buffer)), buffer);
  // On success the length leaves out the terminator; a result larger than the buffer is the size
  // that would have been needed. Either failure falls back to the current directory.
  if (length == 0 || length > std::size(buffer)) return std::filesystem::path(L".");
  return std::filesystem::path(std::wstring(buffer, length));
}

std::vector<std::string> process_arguments() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 0; argv && i < count; ++i) arguments.push_back(to_utf8(argv[i]));
  // The argument array and its strings are one allocation, so a single LocalFree releases them
  // all. If the command line cannot be split, the list stays empty.
  if (argv) LocalFree(argv);
  return arguments;
}

std::optional<std::string> get_env(std::string_view name) {
  std::wstring wide_name = to_wide(name);
  // This first call returns the size with the terminator, and zero when the variable is not set. A
  // variable set to nothing reports 1, so it comes back as an empty string and not as nullopt.
  DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  // The second call returns the length without the terminator, so this cuts off the extra
  // character.
  value.resize(length);
  return to_utf8(value);
}

void set_env(std::string_view name, std::string_view value) {
  SetEnvironmentVariableW(to_wide(name).c_str(), to_wide(value).c_str());
}

Result<std::wstring> read_registry_string(HKEY root, const wchar_t* subkey, const wchar_t* value) {
  UniqueRegKey key;
  // Registry functions return their error code directly and do not use GetLastError, so `status`
  // is what gets described.
  LSTATUS status = RegOpenKeyExW(root, subkey, 0, KEY_READ, key.put());
  if (status != ERROR_SUCCESS) return Error(windows_error_message(status));
  DWORD type = 0;
  DWORD size = 0;
  status = RegQueryValueExW(key.get(), value, nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return Error(windows_error_message(status));
  if (type != REG_SZ && type != REG_EXPAND_SZ) return Error(windows_error_message(ERROR_INVALID_DATA));
  // `size` is in bytes. The extra element also covers a value with an odd byte count. If the value
  // grows between the two queries, the second one fails and its error is returned.
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
  status = RegQueryValueExW(key.get(), value, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
  if (status != ERROR_SUCCESS) return Error(windows_error_message(status));
  // The stored data may or may not include a terminator, so trailing nulls are stripped: "ab"
  // stored in 6 bytes is read as three characters and cut to two. REG_EXPAND_SZ text is returned
  // with its %variables% unexpanded.
  std::wstring text(buffer.data(), size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

}  // namespace brevora

namespace brevora {

// The null value is what removes the variable; an empty string would leave it set to nothing.
void unset_env(std::string_view name) { SetEnvironmentVariableW(to_wide(name).c_str(), nullptr); }

namespace {

std::filesystem::path without_verbatim_prefix(std::wstring text) {
  // The longer prefix must be tested first, because the shorter one matches it too and would leave
  // "UNC\server\share". Here \\?\UNC\server\share becomes \\server\share.
  if (text.rfind(L"\\\\?\\UNC\\", 0) == 0) return std::filesystem::path(L"\\\\" + text.substr(8));
  if (text.rfind(L"\\\\?\\", 0) == 0) return std::filesystem::path(text.substr(4));
  return std::filesystem::path(std::move(text));
}

}  // namespace

Result<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return last_error("Failed to get executable path");
    // A truncated path reports the full buffer size, so only a smaller length proves that the path
    // fitted. The buffer doubles from 260 up to 33280, past the longest path Windows allows,
    // before the loop gives up.
    if (length < buffer.size()) {
      buffer.resize(length);
      return without_verbatim_prefix(std::move(buffer));
    }
    if (buffer.size() >= 32768) return Error("Failed to get executable path");
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::filesystem::path> system_folder() {
  wchar_t buffer[MAX_PATH + 1];
  UINT length = GetSystemDirectoryW(buffer, static_cast<UINT>(std::size(buffer)));
  // When the buffer is too small, the call returns the needed size, so a length at or above the
  // capacity is a failure too.
  if (length == 0 || length >= std::size(buffer)) return last_error("Failed to get system folder");
  return std::filesystem::path(std::wstring(buffer, length));
}

std::wstring quote_command_line_argument(std::wstring_view argument) {
  // An empty argument still needs its quotes, or it would vanish from the command line. Text
  // without white space or quotes passes unchanged, backslashes included.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
    return std::wstring(argument);
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes double only where a quote follows them.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  // The closing quote follows these, so they are doubled to keep them from escaping it: `a b\`
  // becomes `"a b\\"`.
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

namespace {

// Blocks until the last write end is closed, at which point ReadFile fails and the loop stops. Any
// other read failure ends it the same way, with the text gathered so far.
std::string read_to_end(HANDLE pipe) {
  std::string text;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(pipe, chunk, sizeof(chunk), &got, nullptr) && got > 0) text.append(chunk, got);
  return text;
}

// A pipe whose write end the child inherits and whose read end stays ours.
Status create_child_pipe(UniqueHandle& read_end, UniqueHandle& write_end, SECURITY_ATTRIBUTES& inherit) {
  if (!CreatePipe(read_end.put(), write_end.put(), &inherit, 0)) return last_error("Failed to create pipe");
  // CreatePipe gives both ends the same inheritance, so it is taken back from the end the child
  // must not receive.
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  return success();
}

}  // namespace

std::wstring program_command_line(const std::filesystem::path& program, const std::vector<std::wstring>& arguments) {
  // The program comes first because a child expects its own name as argument zero.
  std::wstring command_line = quote_command_line_argument(program.wstring());
  for (const auto& argument : arguments) command_line += L" " + quote_command_line_argument(argument);
  return command_line;
}

// Starts the program and hands its process handle to the caller without waiting for it. The
// command line is taken by value because CreateProcessW may write into the buffer it is given.
Result<UniqueHandle> start_program(const std::filesystem::path& program, std::wstring command_line,
                                   const StartOptions& options) {
  if (!program.is_absolute()) return Error("Program path must be absolute: " + to_utf8(program.wstring()));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  if (options.standard_handles) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = options.standard_handles->input;
    startup.hStdOutput = options.standard_handles->output;
    startup.hStdError = options.standard_handles->error;
  }
  // The child can use the given standard handles only if handle inheritance is on; without them it
  // inherits none.
  const BOOL inherit = options.standard_handles ? TRUE : FALSE;
  PROCESS_INFORMATION info{};
  // On a loaded machine Wine now and then fails to bring a new process up
  // at all, with ERROR_INTERNAL_ERROR before any of the program ran, so
  // starting it again is safe.
  constexpr int kStartTries = 3;
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, inherit, options.creation_flags,
                       nullptr, nullptr, &startup, &info))
      break;
    // Any other error is final at once, as is the third internal error. Between tries the wait is
    // 100 ms, then 200 ms.
    if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == kStartTries)
      return last_error("Failed to start " + to_utf8(program.filename().wstring()));
    Sleep(100 * attempt);
  }
  // The thread handle is not needed, and closing it does not affect the running thread.
  CloseHandle(info.hThread);
  return UniqueHandle(info.hProcess);
}

Result<ProgramOutput> run_program_capture(const std::filesystem::path& program,
                                          const std::vector<std::wstring>& arguments, const ProgramOptions& options) {
  const std::string name = to_utf8(program.filename().wstring());

  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  UniqueHandle out_read, out_write, err_read, err_write;
  if (auto made = create_child_pipe(out_read, out_write, inherit); !made) return std::move(made).error();
  if (options.capture_errors) {
    if (auto made = create_child_pipe(err_read, err_write, inherit); !made) return std::move(made).error();
  }
  // The child always reads its input from the null device, so it sees end of file at once instead
  // of waiting on ours. Its errors go there too when they are not captured.
  UniqueHandle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, OPEN_EXISTING, 0, nullptr));

  StartOptions start;
  start.creation_flags = options.creation_flags;
  start.standard_handles = ChildStandardHandles{null_device.get(), out_write.get(),
                                                options.capture_errors ? err_write.get() : null_device.get()};
  auto started = start_program(program, program_command_line(program, arguments), start);
  if (!started) return std::move(started).error();
  UniqueHandle process = std::move(*started);
  // Our copies of the write ends must go, or the reads never see the end.
  out_write.reset();
  err_write.reset();

  // Both streams are drained at once, so a child that fills one pipe while
  // we wait on the other cannot stall.
  ProgramOutput result;
  std::thread errors;
  // The threads write into `result` and use the pipe handles by reference, so both must be joined
  // before any return below; destroying a thread that is still joinable would also end the whole
  // process.
  if (options.capture_errors) errors = std::thread([&] { result.errors = read_to_end(err_read.get()); });
  std::thread output([&] { result.output = read_to_end(out_read.get()); });
  // The limit is in milliseconds, as WaitForSingleObject expects, and the message below divides it
  // down: 30000 reads as "30 s".
  const DWORD limit = options.time_limit ? static_cast<DWORD>(options.time_limit->count()) : INFINITE;
  const DWORD waited = WaitForSingleObject(process.get(), limit);
  std::optional<Error> failure;
  if (waited == WAIT_FAILED) failure = last_error("Failed to wait for " + name);
  if (waited == WAIT_TIMEOUT)
    failure = Error(name + " did not finish within " + std::to_string(options.time_limit->count() / 1000) + " s");
  // Ending the child closes its write ends, which lets the reader threads reach the end so that
  // the joins can return.
  if (waited != WAIT_OBJECT_0) TerminateProcess(process.get(), 1);
  output.join();
  if (errors.joinable()) errors.join();
  if (failure) return std::move(*failure);
  // A non-zero exit code is not an error here; it is passed on for the caller to judge.
  GetExitCodeProcess(process.get(), &result.exit_code);
  return result;
}

Status open_in_browser(std::string_view address, std::string_view what, const BrowserOpening& how) {
  // ShellExecuteExW may hand the work to shell extensions that need COM on this thread, so the
  // apartment is set up before the call and lives until the function returns.
  ComApartment com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::wstring target = to_wide(address);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC makes the call finish its work before it returns, NO_UI keeps the system from showing
  // its own error box, and the process handle is requested only when there is a launcher to wait
  // for.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | (how.launcher_wait ? SEE_MASK_NOCLOSEPROCESS : 0);
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  // Cleared so that an error left by an earlier call is not taken for this one's.
  SetLastError(0);
  const BOOL started = ShellExecuteExW(&info);
  // Some handlers leave the last error unset and report only the old-style
  // code, which is a Win32 error number too.
  const DWORD code = GetLastError() ? GetLastError() : static_cast<DWORD>(reinterpret_cast<INT_PTR>(info.hInstApp));
  // Wiped as soon as the system has used it, and only after the error code was read, so nothing
  // run here can change that code.
  secure_clear(target);
  const std::string failed = "Failed to open " + std::string(what);
  if (!started) return Error(failed, Error("The browser could not be started", Error(windows_error_message(code))));
  // Handlers reached through DDE or COM give no process: the system has
  // already handed the address over.
  if (!how.launcher_wait || !info.hProcess) return success();
  UniqueHandle launcher(info.hProcess);
  // A launcher still running when the wait ends counts as success; only one that finishes in time
  // with a non-zero code is reported as a failure.
  if (WaitForSingleObject(launcher.get(), static_cast<DWORD>(how.launcher_wait->count())) != WAIT_OBJECT_0)
    return success();
  DWORD exit_code = 0;
  if (GetExitCodeProcess(launcher.get(), &exit_code) && exit_code != 0)
    return Error(failed, Error("The browser launcher failed with exit code " + std::to_string(exit_code)));
  return success();
}

// Expects four bytes per pixel in red, green, blue, alpha order with no padding between rows. The
// size check guards the reads that follow, and widening to size_t keeps the product from
// overflowing int.
Result<UniqueIcon> icon_from_rgba(const std::vector<uint8_t>& pixels, int width, int height) {
  if (width <= 0 || height <= 0 || pixels.size() != static_cast<size_t>(width) * height * 4)
    return Error("Failed to create icon: the picture's size does not match its pixels");
  std::vector<uint8_t> bgra(pixels.size());
  for (size_t i = 0; i < pixels.size(); i += 4) {
    // Windows bitmaps store blue first, so red and blue swap places: 10, 20, 30, 255 becomes 30,
    // 20, 10, 255.
    bgra[i + 0] = pixels[i + 2];
    bgra[i + 1] = pixels[i + 1];
    bgra[i + 2] = pixels[i + 0];
    bgra[i + 3] = pixels[i + 3];
  }
  // The colour bitmap's alpha decides what shows; the mask is all zeros so
  // that nothing is cut away from it.
  const size_t mask_stride = ((static_cast<size_t>(width) + 15) / 16) * 2;
  const std::vector<uint8_t> zeros(mask_stride * height, 0);
  UniqueGdiObject colour(CreateBitmap(width, height, 1, 32, bgra.data()));
  if (!colour) return last_error("Failed to create icon");
  UniqueGdiObject mask(CreateBitmap(width, height, 1, 1, zeros.data()));
  if (!mask) return last_error("Failed to create icon");
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = static_cast<HBITMAP>(colour.get());
  info.hbmMask = static_cast<HBITMAP>(mask.get());
  // The system copies both bitmaps into the icon, so ours can be released when the function
  // returns.
  UniqueIcon icon(CreateIconIndirect(&info));
  if (!icon) return last_error("Failed to create icon");
  return icon;
}

// Only fills in the event; sending it is up to the caller. The time field stays zero, which lets
// the system supply its own time stamp.
INPUT key_input(WORD virtual_key, WORD scan, DWORD flags) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = virtual_key;
  input.ki.wScan = scan;
  input.ki.dwFlags = flags;
  return input;
}

}  // namespace brevora
