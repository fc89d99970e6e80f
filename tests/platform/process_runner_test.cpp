// The process runner and the executable/system-folder look-ups.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "text.h"
#include "win32.h"

namespace brevora {
namespace {

// Splits with the system's own parser. The returned array is one allocation, so the strings are
// copied out before LocalFree releases it.
std::vector<std::wstring> split_like_windows(const std::wstring& command_line) {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(command_line.c_str(), &count);
  std::vector<std::wstring> parts(argv, argv + count);
  LocalFree(argv);
  return parts;
}

TEST(ProcessRunner, QuotedArgumentsSurviveTheCommandLineParser) {
  const std::vector<std::wstring> cases = {
      L"plain",
      L"IMAGENAME eq brevora.exe",
      L"",
      L"ends with backslash\\",
      L"say \"hi\"",
      L"C:\\Program Files\\Brevora\\",
      L"back\\\\\"slash",
      L"tab\there",
      L"\u00e9t\u00e9 \u20ac",
  };
  for (const auto& argument : cases) {
    // The program name takes the first place because the parser treats that one by different
    // rules, so the tested argument is parts[1].
    auto parts = split_like_windows(L"program.exe " + quote_command_line_argument(argument));
    ASSERT_EQ(parts.size(), 2u) << to_utf8(argument);
    EXPECT_EQ(parts[1], argument) << to_utf8(argument);
  }
}

TEST(ProcessRunner, CapturesTheStandardOutputOfAProgramGivenByFullPath) {
  auto result = run_program_capture(test_bin_path(L"tasklist_helper.exe"),
                                    {L"/FI", L"IMAGENAME eq process_runner_test.exe", L"/NH", L"/FO", L"CSV"});
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(result->exit_code, 0u);
  // Name and process id are searched as one piece of the CSV row, so another running process with
  // the same name cannot satisfy the check.
  EXPECT_NE(result->output.find("\"process_runner_test.exe\",\"" + std::to_string(GetCurrentProcessId()) + "\""),
            std::string::npos)
      << result->output;
}

TEST(ProcessRunner, RefusesRelativePathsAndReportsMissingPrograms) {
  auto relative = run_program_capture(L"tasklist.exe", {});
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().full_message().find("absolute"), std::string::npos);

  // This path is absolute, so it passes the check that stopped the first call and fails at the
  // start itself. The message names the file without its folder.
  auto missing = run_program_capture(test_bin_path(L"no_such_program.exe"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to start no_such_program.exe");
}

TEST(ProcessRunner, CapturesTheStandardErrorOnlyWhenAsked) {
  const std::wstring helper = test_bin_path(L"streams_helper.exe");
  const std::vector<std::wstring> arguments = {L"to output", L"to errors", L"0", L"3"};

  // With default options the error text is dropped and errors stays empty. The last argument comes
  // back as the exit code, and a non-zero code is still a successful run, not an Error.
  auto discarded = run_program_capture(helper, arguments);
  ASSERT_TRUE(discarded) << discarded.error().full_message();
  EXPECT_EQ(discarded->output, "to output");
  EXPECT_EQ(discarded->errors, "");
  EXPECT_EQ(discarded->exit_code, 3u);

  ProgramOptions options;
  options.capture_errors = true;
  options.creation_flags = 0;
  options.time_limit = std::chrono::minutes(1);
  auto captured = run_program_capture(helper, arguments, options);
  ASSERT_TRUE(captured) << captured.error().full_message();
  EXPECT_EQ(captured->output, "to output");
  EXPECT_EQ(captured->errors, "to errors");
  EXPECT_EQ(captured->exit_code, 3u);
}

TEST(ProcessRunner, EndsAProgramThatOutrunsItsTimeLimit) {
  ProgramOptions options;
  options.time_limit = std::chrono::seconds(1);
  // The third argument was 0 in the test above; 120000 keeps the helper busy far beyond the
  // one-second limit. A timeout gives an Error, so the output written before it is not returned.
  auto run = run_program_capture(test_bin_path(L"streams_helper.exe"), {L"started", L"", L"120000"}, options);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().full_message(), "streams_helper.exe did not finish within 1 s");
}

TEST(ProcessRunner, ExecutableAndSystemFolderAreAbsolute) {
  auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), L"process_runner_test.exe");
  // rfind with position 0 looks at the start alone, so any result other than 0 means the path
  // lacks the extended-length prefix.
  EXPECT_NE(exe->wstring().rfind(L"\\\\?\\", 0), 0u);

  auto system = system_folder();
  ASSERT_TRUE(system);
  EXPECT_TRUE(system->is_absolute());
  EXPECT_TRUE(std::filesystem::exists(*system / L"kernel32.dll"));
}

TEST(ProcessRunner, UnsetEnvRemovesTheVariable) {
  set_env("BREVORA_RUNNER_TEST", "x");
  EXPECT_EQ(get_env("BREVORA_RUNNER_TEST"), "x");
  unset_env("BREVORA_RUNNER_TEST");
  // The result must be empty, not a present but blank string.
  EXPECT_FALSE(get_env("BREVORA_RUNNER_TEST"));
}

}  // namespace
}  // namespace brevora
