// The `.env` reader: line syntax, and that loading never overrides a
// variable the process already has.
#include <gtest/gtest.h>

#include <fstream>

#include "env_file.h"
#include "temp_dir.h"
#include "text.h"
#include "win32.h"

namespace brevora {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(EnvFile, ParsesTheUsualLineForms) {
  const std::string text =
      "\xEF\xBB\xBF# comment\r\n"
      "PLAIN=value\r\n"
      "  SPACED  =  padded value  \n"
      "export EXPORTED=1\n"
      "DOUBLE=\"two\\nlines \\\"quoted\\\"\"\n"
      "SINGLE='kept \\n as is'\n"
      "COMMENTED=abc # trailing note\n"
      "HASH_IN_VALUE=abc#def\n"
      "EMPTY=\n"
      "EQUALS=a=b\n"
      "not a line\n"
      "BAD KEY=x\n"
      "PLAIN=later wins\n";
  const Entries expected = {
      {"PLAIN", "later wins"},
      {"SPACED", "padded value"},
      {"EXPORTED", "1"},
      {"DOUBLE", "two\nlines \"quoted\""},
      {"SINGLE", "kept \\n as is"},
      {"COMMENTED", "abc"},
      {"HASH_IN_VALUE", "abc#def"},
      {"EMPTY", ""},
      {"EQUALS", "a=b"},
  };
  EXPECT_EQ(parse_env_text(text), expected);
}

TEST(EnvFile, LoadingKeepsVariablesAlreadySet) {
  TempDir dir;
  const auto path = dir / L".env";
  std::ofstream(path, std::ios::binary) << "BREVORA_TEST_ENV_SET=from file\nBREVORA_TEST_ENV_NEW=new value\n";
  SetEnvironmentVariableW(L"BREVORA_TEST_ENV_SET", L"from process");
  SetEnvironmentVariableW(L"BREVORA_TEST_ENV_NEW", nullptr);

  EXPECT_EQ(load_env_file(path), 1u);
  EXPECT_EQ(get_env("BREVORA_TEST_ENV_SET").value_or(""), "from process");
  EXPECT_EQ(get_env("BREVORA_TEST_ENV_NEW").value_or(""), "new value");

  SetEnvironmentVariableW(L"BREVORA_TEST_ENV_SET", nullptr);
  SetEnvironmentVariableW(L"BREVORA_TEST_ENV_NEW", nullptr);
}

TEST(EnvFile, MissingFileSetsNothing) {
  TempDir dir;
  EXPECT_FALSE(read_env_file(dir / L"absent.env"));
  EXPECT_EQ(load_env_file(dir / L"absent.env"), 0u);
}

TEST(EnvFile, DefaultFileLiesBesideTheExecutable) {
  wchar_t module[MAX_PATH];
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  EXPECT_EQ(default_env_file_path(), std::filesystem::path(module).parent_path() / L".env");
}

}  // namespace
}  // namespace brevora
