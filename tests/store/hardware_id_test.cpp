/*
 * Checks generate_hardware_id() against the MachineGuid registry value, first as the machine has
 * it and then with values the tests write. A test that writes holds a MachineGuidOverride, which
 * reads the value on construction and restores it on destruction, and asserts usable() before it
 * changes anything.
 */
#include "hardware_id.h"

#include <gtest/gtest.h>

#include "text.h"
#include "win32.h"

namespace brevora {
namespace {

constexpr wchar_t kKey[] = L"SOFTWARE\\Microsoft\\Cryptography";

// Writes MachineGuid for the duration of a test and puts the original back.
class MachineGuidOverride {
 public:
  MachineGuidOverride() {
    auto original = read_registry_string(HKEY_LOCAL_MACHINE, kKey, L"MachineGuid");
    if (original) original_ = *original;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ | KEY_WRITE, key_.put());
  }
  ~MachineGuidOverride() {
    if (original_) set(*original_);
  }
  // False when the key did not open for writing or there was no value to keep, so a test stops
  // before it makes a change it could not undo.
  bool usable() const { return key_.valid() && original_.has_value(); }
  void set(const std::wstring& value) {
    // The size of a REG_SZ counts its terminating null: "5678" is 5 wide characters, so 10 bytes
    // on Windows.
    RegSetValueExW(key_.get(), L"MachineGuid", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  void remove() { RegDeleteValueW(key_.get(), L"MachineGuid"); }

 private:
  UniqueRegKey key_;
  std::optional<std::wstring> original_;
};

TEST(HardwareId, IsTheTrimmedMachineGuid) {
  auto first = generate_hardware_id();
  ASSERT_TRUE(first) << first.error().full_message();
  EXPECT_FALSE(first->empty());
  EXPECT_EQ(*first, trim(*first));
  EXPECT_EQ(*generate_hardware_id(), *first);
}

TEST(HardwareId, FollowsRegistryChangesAndTrims) {
  MachineGuidOverride guid;
  ASSERT_TRUE(guid.usable());
  guid.set(L"  1234-abcd \t");
  EXPECT_EQ(*generate_hardware_id(), "1234-abcd");
  guid.set(L"5678");
  EXPECT_EQ(*generate_hardware_id(), "5678");
}

TEST(HardwareId, MissingValueNamesTheFailure) {
  MachineGuidOverride guid;
  ASSERT_TRUE(guid.usable());
  guid.remove();
  auto id = generate_hardware_id();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "Failed to generate hardware ID");
  EXPECT_EQ(id.error().full_message().rfind("Failed to generate hardware ID: ", 0), 0u);
  // Error 2 is ERROR_FILE_NOT_FOUND, which Windows gives for a value that is absent.
  EXPECT_NE(id.error().full_message().find("(error 2)"), std::string::npos);
}

}  // namespace
}  // namespace brevora
