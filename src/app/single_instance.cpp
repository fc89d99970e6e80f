/*
 * Registers the running program as the handler of its link scheme and decides whether this process
 * may go on starting. The registration writes a class key and its command subkey under the current
 * user and stops at the first required value that fails. The start-up decision rests on a named
 * mutex: a new name means going on with the handle held, while an existing one is checked against
 * the process list. If that list confirms a running program, a deep link is written to the
 * hand-over file and the caller is told to end; otherwise a new handle is taken and start-up goes
 * on.
 */
#include "single_instance.h"

#include <chrono>
#include <thread>

#include "auth.h"
#include "console.h"
#include "text.h"

namespace brevora {

namespace {

// Registry calls return their status instead of setting the last error, so it is passed in. Status
// 5 gives "<context>: WIN32_ERROR(5)".
Error registry_error(std::string context, LSTATUS status) {
  return Error(std::move(context) + ": WIN32_ERROR(" + std::to_string(status) + ")");
}

// The size is in bytes and must include the closing null: "Brevora" is (7 + 1) * 2 = 16 bytes. A
// null `name` writes the key's default value.
LSTATUS set_string_value(HKEY key, const wchar_t* name, const std::wstring& data) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

// The quotes keep a path with spaces, and the link, as one argument each.
std::wstring deep_link_command(const std::filesystem::path& executable) {
  return L"\"" + executable.wstring() + L"\" \"%1\"";
}

Status register_deep_link_protocol() {
  // Deleting fails once the key has its command subkey; the values are then
  // simply written again below.
  RegDeleteKeyExW(HKEY_CURRENT_USER, kProtocolKey, KEY_WOW64_64KEY, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto executable = executable_path();
  if (!executable) return Error("Failed to get executable path");
  return register_deep_link_protocol_for(*executable);
}

Status register_deep_link_protocol_for(const std::filesystem::path& executable) {
  UniqueRegKey key;
  LSTATUS status =
      RegCreateKeyExW(HKEY_CURRENT_USER, kProtocolKey, 0, nullptr, 0, KEY_WRITE, nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) return registry_error("Failed to create protocol registry key", status);
  if ((status = set_string_value(key.get(), nullptr, L"Brevora")) != ERROR_SUCCESS)
    return registry_error("Failed to set protocol description", status);
  // Windows recognises a class as a link scheme by the presence of a value with this name, so
  // failing to write it ends the registration.
  if ((status = set_string_value(key.get(), L"URL Protocol", L"")) != ERROR_SUCCESS)
    return registry_error("Failed to set URL Protocol value", status);
  // The result is ignored: links work without this display name.
  set_string_value(key.get(), L"FriendlyAppName", L"Brevora");

  UniqueRegKey command;
  // The path is relative to the key just opened, and the call creates the missing levels in
  // between.
  status =
      RegCreateKeyExW(key.get(), L"shell\\open\\command", 0, nullptr, 0, KEY_WRITE, nullptr, command.put(), nullptr);
  if (status != ERROR_SUCCESS) return registry_error("Failed to create command registry key", status);
  if ((status = set_string_value(command.get(), nullptr, deep_link_command(executable))) != ERROR_SUCCESS)
    return registry_error("Failed to set command", status);
  return success();
}

Result<UniqueHandle> create_single_instance_mutex() {
  // Ownership is not requested because the guard is the name's existence, which lasts while some
  // process keeps a handle open.
  HANDLE handle = CreateMutexW(nullptr, FALSE, kSingleInstanceMutexName);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return Error(windows_error_message(GetLastError()));
  return UniqueHandle(handle);
}

bool tasklist_lists_brevora(std::string_view output) {
  // The quotes are part of the search: a row starting "brevora.exe", matches, while
  // "oldbrevora.exe", does not. Output that is not valid UTF-8 counts as no match.
  return is_valid_utf8(output) && contains(output, "\"brevora.exe\"");
}

bool is_another_instance_running_with(const std::filesystem::path& tasklist) {
  // The CSV format puts the quotes around the image name that the search relies on; /NH drops the
  // heading row.
  auto result = run_program_capture(tasklist, {L"/FI", L"IMAGENAME eq brevora.exe", L"/NH", L"/FO", L"CSV"});
  return result && tasklist_lists_brevora(result->output);
}

bool is_another_instance_running() {
  // From the system folder by its full path: a tasklist.exe planted in the
  // current folder or on the search path must never run in its place.
  auto folder = system_folder();
  return folder && is_another_instance_running_with(*folder / L"tasklist.exe");
}

bool is_deep_link_argument(std::string_view argument) { return has_deep_link_scheme(argument); }

Result<InstanceDecision> settle_single_instance(std::string_view first_argument) {
  InstanceDecision decision;
  // The tray runs these as children while it holds the mutex.
  if (first_argument == "--add-startup" || first_argument == "--remove-startup") return decision;

  // Cleared so that an older error code cannot be taken for the mutex's answer. Creating a mutex
  // whose name exists still succeeds and is told apart only by the last error, so nothing may come
  // between the creation and the test below.
  SetLastError(0);
  auto mutex = create_single_instance_mutex();
  if (!mutex) return Error("Failed to create mutex: " + mutex.error().message());
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    decision.mutex = std::move(*mutex);
    return decision;
  }

  if (is_another_instance_running()) {
    // Closed here so this process does not keep the name alive while it writes the link and ends.
    mutex->reset();
    decision.role = InstanceRole::AnotherIsRunning;
    if (is_deep_link_argument(first_argument)) {
      // The link carries sign-in tokens: its text is never printed.
      write_stderr_line("Deep link received while another instance is running; writing it to the hand-over file");
      // A failed hand-over only warns; the decision to end this process stays the same.
      if (auto written = write_deep_link_handover(first_argument))
        write_stderr_line("Deep link written successfully to: " + to_utf8(deep_link_handover_path().wstring()));
      else
        write_stderr_line("Warning: Failed to write deep link to file: " + written.error().full_message());
    }
    return decision;
  }

  // The mutex outlived its owner under another image name: take it over.
  mutex->reset();
  // The old handle is closed first, so the name can disappear if nobody else holds it. The role
  // stays First whether this call creates the name or opens it again.
  auto fresh = create_single_instance_mutex();
  if (!fresh) return Error("Failed to create fresh mutex: " + fresh.error().message());
  decision.mutex = std::move(*fresh);
  return decision;
}

}  // namespace brevora
