// Runs a helper program from $BREVORA_TEST_BIN to its end and collects what
// it printed, for tests whose subject ends the process or must start in a
// process of its own.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "text.h"
#include "win32.h"

struct ChildResult {
  DWORD exit_code = 0;
  std::string output;  // stdout
  std::string errors;  // stderr
  bool started = false;
};

inline std::wstring test_bin_path(const std::wstring& program) {
  std::wstring dir = brevora::to_wide(brevora::get_env("BREVORA_TEST_BIN").value_or("."));
  return dir + L"\\" + program;
}

namespace child_process_detail {
inline std::string read_all(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr) && read > 0) text.append(buffer, read);
  return text;
}
}  // namespace child_process_detail

// `environment` entries are set for the child only ("NAME" with an empty
// optional removes the variable).
inline ChildResult run_child(const std::wstring& program, const std::vector<std::wstring>& arguments,
                             const std::vector<std::pair<std::string, std::optional<std::string>>>& environment = {}) {
  ChildResult result;
  std::wstring path = test_bin_path(program);
  std::wstring command = L"\"" + path + L"\"";
  for (const std::wstring& argument : arguments) command += L" \"" + argument + L"\"";

  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  CreatePipe(&out_read, &out_write, &inherit, 0);
  CreatePipe(&err_read, &err_write, &inherit, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  brevora::UniqueHandle out_r(out_read), out_w(out_write), err_r(err_read), err_w(err_write);

  // The child inherits this process's environment as changed here; tests
  // run one at a time within the test program, so the change is undone
  // before anything else reads it.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : environment) {
    saved.emplace_back(name, brevora::get_env(name));
    std::wstring wide_name = brevora::to_wide(name);
    SetEnvironmentVariableW(wide_name.c_str(), value ? brevora::to_wide(*value).c_str() : nullptr);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out_w.get();
  startup.hStdError = err_w.get();
  PROCESS_INFORMATION process{};
  result.started = CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                  &process) != FALSE;

  for (const auto& [name, value] : saved) {
    std::wstring wide_name = brevora::to_wide(name);
    SetEnvironmentVariableW(wide_name.c_str(), value ? brevora::to_wide(*value).c_str() : nullptr);
  }
  if (!result.started) return result;

  brevora::UniqueHandle process_handle(process.hProcess), thread_handle(process.hThread);
  out_w.reset();
  err_w.reset();
  std::thread errors([&] { result.errors = child_process_detail::read_all(err_r.get()); });
  result.output = child_process_detail::read_all(out_r.get());
  errors.join();
  WaitForSingleObject(process_handle.get(), INFINITE);
  GetExitCodeProcess(process_handle.get(), &result.exit_code);
  return result;
}
