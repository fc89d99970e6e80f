// Windows errors as Windows shows them: the system's message, then the code,
// a Win32 error in decimal and an HRESULT in hexadecimal.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "win32.h"

namespace brevora {
namespace {

TEST(ErrorText, Win32ErrorsAreTheMessageThenTheDecimalCode) {
  struct Case {
    const char* message;
    DWORD code;
    const char* expected;
  };
  const Case cases[] = {
      {"Access is denied.\r\n", 5, "Access is denied. (error 5)"},
      {"The system cannot find the file specified.\r\n", 2, "The system cannot find the file specified. (error 2)"},
      {"The operation completed successfully. ", 0, "The operation completed successfully. (error 0)"},
      {"", 1234, "error 1234"},
      {"\r\n", 87, "error 87"},
      {"Zugriff verweigert\r\n", 5, "Zugriff verweigert (error 5)"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_windows_error(c.message, c.code), c.expected) << c.message;
}

TEST(ErrorText, HresultsAreTheMessageThenTheHexadecimalCode) {
  struct Case {
    const char* message;
    HRESULT hr;
    const char* expected;
  };
  const Case cases[] = {
      {"Access is denied.\r\n", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "Access is denied. (0x80070005)"},
      {"No such interface supported\r\n", E_NOINTERFACE, "No such interface supported (0x80004002)"},
      {"", static_cast<HRESULT>(0x8BADF00D), "0x8BADF00D"},
      {"", S_FALSE, "0x00000001"},
      {"", RPC_E_CHANGED_MODE, "0x80010106"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_hresult(c.message, c.hr), c.expected) << c.expected;
}

// The system's own texts differ between Windows versions and languages; what
// is fixed is their shape and that no code appears as a bare large number.
TEST(ErrorText, SystemLookupsKeepTheShape) {
  const std::string denied = windows_error_message(ERROR_ACCESS_DENIED);
  EXPECT_TRUE(denied.size() > 10 && denied.ends_with(" (error 5)")) << denied;
  EXPECT_EQ(denied.find('\n'), std::string::npos) << denied;

  const std::string wrapped = hresult_message(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(wrapped, denied.substr(0, denied.size() - std::string(" (error 5)").size()) + " (0x80070005)");
  EXPECT_EQ(wrapped.find("2147942405"), std::string::npos);

  EXPECT_EQ(windows_error_message(0x2FFFFFFF), "error 805306367");

  SetLastError(ERROR_FILE_NOT_FOUND);
  const Error error = last_error("Failed to open the file");
  EXPECT_EQ(error.full_message(), "Failed to open the file: " + windows_error_message(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(hresult_error("Failed to create IShellLink", E_NOINTERFACE).full_message(),
            "Failed to create IShellLink: " + hresult_message(E_NOINTERFACE));
}

}  // namespace
}  // namespace brevora
