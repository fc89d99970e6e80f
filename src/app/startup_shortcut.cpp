/*
 * Turns starting with Windows on and off by creating or deleting one shell link in the user's
 * Startup folder. Creation makes sure the folder exists, resolves the executable, converts the
 * paths to the form the shell takes, saves the link through COM and then checks that the file is
 * there. No separate setting is stored, so the file's presence is the state that the query reads.
 * The two switch functions wrap these operations with console output and pass failures on to the
 * caller.
 */
#include "startup_shortcut.h"

#include <windows.h>
#include <objidl.h>
#include <shlguid.h>
#include <shobjidl.h>

#include <optional>
#include <system_error>

#include "console.h"
#include "text.h"
#include "win32.h"

namespace brevora {

namespace {

std::filesystem::path shortcut_file(const std::filesystem::path& folder) { return folder / kStartupShortcutName; }

std::string display(const std::filesystem::path& path) { return to_utf8(path.wstring()); }

// COM must already be initialised on the calling thread. The interface pointers are local, so they
// are released before the caller's apartment ends.
Status save_shortcut(const std::wstring& target, const std::wstring& working_directory, const std::wstring& shortcut) {
  ComPtr<IShellLinkW> link;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void());
  if (FAILED(hr)) return hresult_error("Failed to create IShellLink", hr);
  if (FAILED(hr = link->SetPath(target.c_str())))
    return hresult_error("Failed to set shortcut target path '" + to_utf8(target) + "'", hr);
  if (FAILED(hr = link->SetWorkingDirectory(working_directory.c_str())))
    return hresult_error("Failed to set shortcut working directory '" + to_utf8(working_directory) + "'", hr);
  // The link object holds the settings, and its IPersistFile interface writes them to disk, so the
  // target and folder are set before Save.
  ComPtr<IPersistFile> file;
  hr = link->QueryInterface(IID_IPersistFile, file.put_void());
  // A call that succeeds without giving a pointer is reported as E_NOINTERFACE, since its own code
  // would read as success.
  if (FAILED(hr) || !file)
    return hresult_error("Failed to query IPersistFile interface", FAILED(hr) ? hr : E_NOINTERFACE);
  if (FAILED(hr = file->Save(shortcut.c_str(), TRUE)))
    return hresult_error("Failed to save shortcut to '" + to_utf8(shortcut) + "'", hr);
  return success();
}

}  // namespace

Result<std::filesystem::path> startup_shortcut_path() {
  auto appdata = get_env("APPDATA");
  // An empty value is refused as well: it would turn the result into a path relative to the
  // current folder.
  if (!appdata || appdata->empty() || !is_valid_utf8(*appdata))
    return Error("Failed to get APPDATA environment variable");
  return std::filesystem::path(to_wide(*appdata)) / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" /
         L"Startup";
}

bool is_startup_enabled() {
  auto folder = startup_shortcut_path();
  std::error_code ignored;
  // The overload with an error code does not throw; a folder that cannot be determined or a failed
  // lookup reads as off.
  return folder && std::filesystem::exists(shortcut_file(*folder), ignored);
}

std::optional<std::wstring> shell_path_text(const std::filesystem::path& path) {
  // The strict conversion rejects names with unpaired surrogates, which Windows allows in file
  // names but UTF-8 cannot express.
  auto text = to_utf8_strict(path.wstring());
  if (!text) return std::nullopt;
  std::wstring wide = to_wide(*text);
  // For example, \\?\C:\Apps/brevora.exe loses its first four characters here and becomes
  // C:\Apps\brevora.exe after the loop.
  if (wide.rfind(L"\\\\?\\", 0) == 0) wide.erase(0, 4);
  for (auto& c : wide)
    if (c == L'/') c = L'\\';
  return wide;
}

Status create_startup_shortcut() {
  auto folder = startup_shortcut_path();
  if (!folder) return folder.error();
  auto executable = executable_path();
  if (!executable) return Error("Failed to get current executable path");
  return create_startup_shortcut_for(*executable);
}

Status create_startup_shortcut_for(const std::filesystem::path& executable) {
  auto folder = startup_shortcut_path();
  if (!folder) return folder.error();
  const auto shortcut = shortcut_file(*folder);

  std::error_code ec;
  // A failed lookup also gives false, so creation is tried and its own error is the one reported.
  if (!std::filesystem::exists(*folder, ec)) {
    std::filesystem::create_directories(*folder, ec);
    if (ec) return Error("Failed to create startup folder: " + ec.message());
  }

  // Resolves links and relative parts, so the shortcut does not depend on the current folder. This
  // needs an existing file; on failure the path is used as given.
  std::filesystem::path target = std::filesystem::canonical(executable, ec);
  if (ec) target = executable;
  std::filesystem::path working_directory = target.has_parent_path() ? target.parent_path() : target;

  // COM for this thread for the duration of one shortcut operation.
  ComApartment apartment(COINIT_APARTMENTTHREADED);
  // Checked before any shell object is created. `apartment` must stay in scope until save_shortcut
  // has returned.
  if (!apartment.ok()) return hresult_error("Failed to initialize COM", apartment.result());

  auto target_text = shell_path_text(target);
  if (!target_text) return Error("Executable path contains invalid UTF-8");
  auto directory_text = shell_path_text(working_directory);
  if (!directory_text) return Error("Working directory path contains invalid UTF-8");
  auto shortcut_text = shell_path_text(shortcut);
  if (!shortcut_text) return Error("Shortcut path contains invalid UTF-8");
  // Each of the three texts has been checked by now, so a path that cannot be expressed never
  // reaches the shell.
  if (auto saved = save_shortcut(*target_text, *directory_text, *shortcut_text); !saved) return saved;

  // Save reporting success is not taken as proof: the option counts as on only if the file can be
  // found.
  if (!std::filesystem::exists(shortcut, ec))
    return Error("Shortcut creation appeared successful but file does not exist at: " + display(shortcut));
  return success();
}

Status remove_startup_shortcut() {
  auto folder = startup_shortcut_path();
  if (!folder) return folder.error();
  const auto shortcut = shortcut_file(*folder);
  std::error_code ec;
  if (std::filesystem::exists(shortcut, ec)) {
    // A file that disappears between the test and this call still counts as removed, because
    // remove sets no error for a missing file.
    std::filesystem::remove(shortcut, ec);
    if (ec) return Error("Failed to remove startup shortcut: " + ec.message());
  }
  return success();
}

Status run_add_startup_switch() {
  if (auto created = create_startup_shortcut(); !created) {
    // The wrapped error is printed here and also returned, so the caller can still end the process
    // with a failure code.
    Error error = std::move(created).error().wrap("Failed to add Brevora to startup");
    write_stderr_line("ERROR: " + error.full_message());
    return error;
  }
  write_stdout_line("Brevora added to Windows startup successfully");
  write_stderr_line("SUCCESS: Brevora will now start with Windows");
  return success();
}

Status run_remove_startup_switch() {
  if (auto removed = remove_startup_shortcut(); !removed) {
    Error error = std::move(removed).error().wrap("Failed to remove Brevora from startup");
    write_stderr_line("ERROR: " + error.full_message());
    return error;
  }
  write_stdout_line("Brevora removed from Windows startup successfully");
  write_stderr_line("SUCCESS: Brevora will no longer start with Windows");
  return success();
}

}  // namespace brevora
