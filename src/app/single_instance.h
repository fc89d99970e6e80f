// The `brev://` deep-link registration and the single-instance guard, which
// hands a deep link over to the instance that is already running (the
// hand-over itself is the deep link's, in deep_link.h).
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "deep_link.h"
#include "result.h"
#include "win32.h"

namespace brevora {

inline constexpr const wchar_t* kSingleInstanceMutexName = L"NolmarkBrevora_SingleInstance";
inline constexpr const wchar_t* kProtocolKey = L"Software\\Classes\\brev";

// "\"<exe>\" \"%1\"": the command Windows runs for a brev:// link.
std::wstring deep_link_command(const std::filesystem::path& executable);

// Writes HKCU\Software\Classes\brev for the running executable. The command
// always names the running executable by its absolute path, never a file
// found relative to the current folder.
Status register_deep_link_protocol();
// The same for a given executable (tests).
Status register_deep_link_protocol_for(const std::filesystem::path& executable);

// The named mutex, created not owned; the caller reads GetLastError at once.
Result<UniqueHandle> create_single_instance_mutex();

// Whether tasklist's CSV listing names a "brevora.exe" process.
bool tasklist_lists_brevora(std::string_view output);
// Runs tasklist.exe from the system folder; false when it cannot be run.
bool is_another_instance_running();
// The same with a given tasklist program (tests).
bool is_another_instance_running_with(const std::filesystem::path& tasklist);

enum class InstanceRole {
  First,            // go on starting; the mutex is held
  AnotherIsRunning  // this process ends with exit code 0
};

struct InstanceDecision {
  InstanceRole role = InstanceRole::First;
  UniqueHandle mutex;  // held until the process ends (First only)
};

// The single-instance test of start-up. `first_argument` is the first
// command-line argument or empty. A deep link meant for a running instance
// is written to the hand-over file here.
Result<InstanceDecision> settle_single_instance(std::string_view first_argument);

bool is_deep_link_argument(std::string_view argument);

}  // namespace brevora
