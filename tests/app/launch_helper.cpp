// Runs a program and reports its Windows exit code:
//
//   launch_helper REPORT_FILE "COMMAND LINE"
//
// COMMAND LINE is the program's whole command line, quoted as Windows
// programs expect (the harness quotes it): it is handed to CreateProcess as
// it stands.
//
// Wine ends a process whose Linux side is slow to go away (on a loaded
// machine) with SIGKILL, so the status that Linux reports for a program
// that returned 0 can be -9. The code GetExitCodeProcess gives is the
// program's own: it is written to REPORT_FILE before this helper ends, and
// is also its exit code. The program shares this helper's streams, and a
// job object ends it when this helper is killed.
//
// Under load, Wine now and then fails to start a process at all: the helper
// itself (it then ends before its first line runs) or the program
// (CreateProcess fails with ERROR_INTERNAL_ERROR, the new process gone before
// its first thread ran, or the process ends with STATUS_DLL_INIT_FAILED, as
// when the session's desktop did not answer its libraries in time).
// REPORT_FILE.started is written first thing, so the harness can tell a
// helper that never ran from one that did; a program that Wine failed to
// start is started again, since none of its own code ran, and
// REPORT_FILE.retries says how often that happened.
//
// Every program a test runs starts through this helper, so it calls nothing
// but kernel32: each further DLL (user32, shell32, ole32) costs Wine a
// noticeable share of a process start.
#include <windows.h>

#include <string>

#include "win32.h"

namespace {

bool write_file(const std::wstring& path, const std::string& text) {
  brevora::UniqueHandle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  DWORD written = 0;
  return WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

int fail(int code, const std::string& message) {
  const std::string line = "launch_helper: " + message + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  return code;
}

constexpr int kTries = 5;
constexpr DWORD kDllInitFailed = 0xC0000142;  // STATUS_DLL_INIT_FAILED

// Noted beside the report, not on the program's streams, which the tests
// read as the program's own.
void note_retry(const std::wstring& retries_file, int attempt, const char* why) {
  write_file(retries_file, std::to_string(attempt) + " start(s) failed: " + why + "\n");
  Sleep(100 * attempt);
}

// Runs the program to its end and gives its exit code in `code`, or the
// helper's own failure code. It starts suspended, so that it joins the job
// before it runs. Only Wine's own failure to bring the process up is tried
// again, a few times in all: nothing of the program has run then.
int run_program(std::wstring& command_line, STARTUPINFOW& startup, HANDLE job, const std::wstring& retries_file,
                DWORD& code) {
  for (int attempt = 1;; ++attempt) {
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &info)) {
      const DWORD error = GetLastError();
      if (error != ERROR_INTERNAL_ERROR || attempt == kTries)
        return fail(122, "cannot start the program: CreateProcess failed with error " + std::to_string(error));
      note_retry(retries_file, attempt, "error 1359");
      continue;
    }
    brevora::UniqueHandle process(info.hProcess);
    brevora::UniqueHandle thread(info.hThread);
    if (!AssignProcessToJobObject(job, process.get())) {
      TerminateProcess(process.get(), 123);
      return fail(123, "cannot put the program in its job");
    }
    ResumeThread(thread.get());
    WaitForSingleObject(process.get(), INFINITE);
    if (!GetExitCodeProcess(process.get(), &code)) return 124;
    if (code != kDllInitFailed || attempt == kTries) return 0;
    note_retry(retries_file, attempt, "the program's libraries did not initialize");
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return fail(120, "usage: launch_helper REPORT_FILE \"COMMAND LINE\"");
  const std::wstring report = argv[1];
  write_file(report + L".started", "started\n");
  std::wstring command_line = argv[2];

  // Killed from Linux, this helper closes the job's last handle, which ends
  // the program. The programs it starts are not in the job: they outlive it
  // as they would outlive a program started without this helper (an
  // installer started by the updater, which ends at once).
  brevora::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!job || !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return fail(121, "cannot make a job object");

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  DWORD code = 0;
  if (const int failure = run_program(command_line, startup, job.get(), report + L".retries", code)) return failure;
  // Should a program of its own still have joined the job, the end of the
  // program is not the end of it.
  limits.BasicLimitInformation.LimitFlags = 0;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  if (!write_file(report, std::to_string(code) + "\n")) return 125;
  return static_cast<int>(code);
}
