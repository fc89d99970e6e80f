// The deep-link registration, the tasklist answer and the hand-over file.
#include "single_instance.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "child_process.h"
#include "own_temp_folder.h"
#include "text.h"
#include "win32.h"

// The hand-over file has a fixed name; auth_dialog_test writes one too.
USE_OWN_TEMP_FOLDER("single_instance_test");

namespace brevora {
namespace {

std::wstring registry_value(const wchar_t* subkey, const wchar_t* name) {
  auto value = read_registry_string(HKEY_CURRENT_USER, subkey, name);
  return value ? *value : L"<missing>";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(DeepLinkRegistration, WritesTheProtocolKeyForTheRunningExecutable) {
  RegDeleteTreeW(HKEY_CURRENT_USER, kProtocolKey);
  ASSERT_TRUE(register_deep_link_protocol());
  // A second start finds the key with its command subkey in place.
  auto again = register_deep_link_protocol();
  ASSERT_TRUE(again) << again.error().full_message();

  auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(registry_value(kProtocolKey, nullptr), L"Brevora");
  EXPECT_EQ(registry_value(kProtocolKey, L"URL Protocol"), L"");
  EXPECT_EQ(registry_value(kProtocolKey, L"FriendlyAppName"), L"Brevora");
  const std::wstring command = registry_value(L"Software\\Classes\\brev\\shell\\open\\command", nullptr);
  EXPECT_EQ(command, L"\"" + exe->wstring() + L"\" \"%1\"");
  EXPECT_TRUE(std::filesystem::path(command.substr(1, command.find(L'"', 1) - 1)).is_absolute());
}

TEST(DeepLinkRegistration, CommandQuotesPathAndPlaceholder) {
  EXPECT_EQ(deep_link_command(L"C:\\Program Files\\Brevora\\brevora.exe"),
            L"\"C:\\Program Files\\Brevora\\brevora.exe\" \"%1\"");
}

TEST(SingleInstance, TasklistAnswerNamesTheImageInQuotes) {
  struct Case {
    std::string output;
    bool listed;
  };
  const Case cases[] = {
      {"\"brevora.exe\",\"1234\",\"Console\",\"1\",\"10,240 K\"\r\n", true},
      {"\"other.exe\",\"1\",\"Console\",\"1\",\"1 K\"\r\n\"brevora.exe\",\"2\",\"Console\",\"1\",\"1 K\"\r\n", true},
      {"INFO: No tasks are running which match the specified criteria.\r\n", false},
      {"", false},
      {"brevora.exe 1234 Console", false},       // not the CSV form
      {"\"Brevora.exe\",\"1\"", false},          // the listing's own spelling only
      {"\"brevora.exe\",\"1\"\xff\xfe", false},  // not UTF-8: no answer to trust
  };
  for (const auto& c : cases) EXPECT_EQ(tasklist_lists_brevora(c.output), c.listed) << c.output;
}

TEST(SingleInstance, AskingTheStandInFindsOnlyRunningProcessesOfThatName) {
  // This process is single_instance_test.exe: the stand-in lists no brevora.exe.
  EXPECT_FALSE(is_another_instance_running_with(test_bin_path(L"tasklist_helper.exe")));
  EXPECT_FALSE(is_another_instance_running_with(test_bin_path(L"missing_tasklist.exe")));
}

TEST(SingleInstance, HandOverFileHoldsTheLinkExactly) {
  const std::string link = "brev://auth?token=abc.def&refresh_token=r%20t";
  ASSERT_TRUE(write_deep_link_handover("an older link that is longer than the new one"));
  ASSERT_TRUE(write_deep_link_handover(link));
  EXPECT_EQ(deep_link_handover_path().filename(), L"brevora_deep_link.txt");
  EXPECT_EQ(read_file(deep_link_handover_path()), link);
  std::filesystem::remove(deep_link_handover_path());
}

TEST(SingleInstance, StartupSwitchesSkipTheMutex) {
  for (const char* argument : {"--add-startup", "--remove-startup"}) {
    auto decision = settle_single_instance(argument);
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->role, InstanceRole::First);
    EXPECT_FALSE(decision->mutex) << argument;
  }
}

TEST(SingleInstance, FirstInstanceHoldsTheMutexAndAStaleOneIsTakenOver) {
  auto first = settle_single_instance("");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->role, InstanceRole::First);
  ASSERT_TRUE(first->mutex);

  // The mutex exists, but Wine's tasklist lists nothing (and this process is
  // not brevora.exe): the mutex counts as stale and is taken over.
  auto second = settle_single_instance("brev://auth?token=x");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->role, InstanceRole::First);
  EXPECT_TRUE(second->mutex);
}

TEST(SingleInstance, DeepLinkArgumentIsRecognisedByItsScheme) {
  EXPECT_TRUE(is_deep_link_argument("brev://auth?token=x"));
  EXPECT_TRUE(is_deep_link_argument("brev://"));
  EXPECT_TRUE(is_deep_link_argument("BREV://auth"));  // schemes are case-blind
  EXPECT_FALSE(is_deep_link_argument("brev:auth"));
  EXPECT_FALSE(is_deep_link_argument("--debug"));
}

}  // namespace
}  // namespace brevora
