// Sealing with the machine and user keys, the PBKDF2 PIN hash and the PIN row.
// Expected digests and ciphertexts were computed independently (Python's
// hashlib and an AES-GCM implementation outside this program).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "database.h"
#include "encryption.h"
#include "temp_dir.h"
#include "text.h"
#include "win32.h"

namespace brevora {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
std::vector<uint8_t> hex(std::string_view text) { return from_hex(text).value(); }
// Gives 00, 01, 02 and so on, wrapping after ff: a fixed input where a random salt would make the
// expected digest impossible to write down.
std::vector<uint8_t> counting_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
  return out;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // name_ is declared before old_ and so is initialised first; old_ must read through name_,
  // because the parameter has been moved from by then.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(get_env(name_)) {
    apply(value);
  }
  // Nested instances unwind in reverse order, so an inner one restores the outer one's value
  // before the outer one restores the original.
  ~ScopedEnv() { apply(old_); }

 private:
  // A null value makes SetEnvironmentVariableW remove the variable, which differs from setting it
  // to an empty string. Only this process's environment changes.
  void apply(const std::optional<std::string>& value) {
    std::wstring wide = to_wide(name_);
    SetEnvironmentVariableW(wide.c_str(), value ? to_wide(*value).c_str() : nullptr);
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Sealed data is the 12-byte nonce, then the ciphertext, then a 16-byte tag. The first sample's
// text is 14 bytes in UTF-8, since the check mark takes three, so it makes 12 + 14 + 16 = 42
// bytes, or 84 hex digits.
constexpr const char* kKeyVariable = "BREVORA_KEY_DERIVATION_TEXT";
// "Geheim ✓ 123" sealed for uid "user-123" with nonce 00..0b.
constexpr const char* kSealedWithDefaultText =
    "000102030405060708090a0b7f3f16e313610bf8b141a77d30853189f7e70beab89f4c31c9e3bef7a007";
// The same with the key text "Custom-derivation-text-31-chars".
constexpr const char* kSealedWithCustomText =
    "000102030405060708090a0b5ab78f37d4fda48ee490ac2befd72a35d23f9ac1e2f1b69be483eaa8ce07";
// The empty message sealed for uid "user-123" with nonce 00..0b.
constexpr const char* kSealedEmptyWithDefaultText = "000102030405060708090a0b9ce0949f2a711b5f06a21ea38b5002f7";
// Has to stay exactly 31 ASCII characters, or key_derivation_text() falls back to the built-in
// text and the custom samples no longer open.
constexpr const char* kCustomText = "Custom-derivation-text-31-chars";

TEST(Encryption, MachineKeySealsAndOpens) {
  auto first = encrypt_with_machine_key("id-token-\xE2\x9C\x93");
  auto second = encrypt_with_machine_key("id-token-\xE2\x9C\x93");
  ASSERT_TRUE(first) << first.error().full_message();
  ASSERT_TRUE(second);
  // The text is 12 bytes (9 ASCII and a three-byte check mark), so with 28 bytes of nonce and tag
  // the sealed form is 40.
  EXPECT_EQ(first->size(), std::string("id-token-\xE2\x9C\x93").size() + 28);
  EXPECT_NE(*first, *second) << "every sealing draws a new nonce";
  for (const auto* sealed : {&*first, &*second}) {
    auto opened = decrypt_with_machine_key(*sealed);
    ASSERT_TRUE(opened) << opened.error().full_message();
    EXPECT_EQ(*opened, "id-token-\xE2\x9C\x93");
  }
}

TEST(Encryption, EmptyPlaintextSealsToTwentyEightBytes) {
  auto sealed = encrypt_with_machine_key("");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 28u);
  auto opened = decrypt_with_machine_key(*sealed);
  ASSERT_TRUE(opened) << opened.error().full_message();
  EXPECT_EQ(*opened, "");

  auto user_sealed = encrypt_with_user_key("", "user-123");
  ASSERT_TRUE(user_sealed);
  EXPECT_EQ(user_sealed->size(), 28u);
  // The "?" stands for a failure; falling back to an empty string would let a failed decryption
  // pass as the expected result.
  EXPECT_EQ(decrypt_with_user_key(*user_sealed, "user-123").value_or("?"), "");
}

// An empty message still carries a real tag: sealed elsewhere it opens, and
// 28 arbitrary bytes do not.
TEST(Encryption, EmptyMessageTagIsComputedAndChecked) {
  // The fixed samples were sealed with the built-in text, so a value set in the developer's own
  // environment must not take part.
  ScopedEnv unset(kKeyVariable, std::nullopt);
  auto opened = decrypt_with_user_key(hex(kSealedEmptyWithDefaultText), "user-123");
  ASSERT_TRUE(opened) << opened.error().full_message();
  EXPECT_EQ(*opened, "");

  auto sealed = encrypt_with_user_key("", "user-123");
  ASSERT_TRUE(sealed);
  // Bytes 12 to 27 are the tag. An all-zero one would mean that it was never computed for a
  // message without ciphertext.
  EXPECT_NE(to_hex(std::vector<uint8_t>(sealed->begin() + 12, sealed->end())), std::string(32, '0'));
  for (auto forged : {std::vector<uint8_t>(28, 0), hex(kSealedEmptyWithDefaultText)}) {
    // Flips the top bit of the last tag byte: 00 becomes 80 in the blank buffer, and f7 becomes 77
    // in the genuine sample, which is then wrong by that one bit alone.
    forged[27] ^= 0x80;
    auto result = decrypt_with_user_key(forged, "user-123");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_message(), "Failed to decrypt data: authentication tag mismatch");
  }
}

TEST(Encryption, ShortOrAlteredDataIsRefused) {
  // Eleven bytes cannot even hold the nonce, which has an error of its own, without the "Failed to
  // decrypt data" prefix.
  auto too_short = decrypt_with_machine_key(counting_bytes(11));
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().full_message(), "Encrypted data too short");

  // From 12 to 27 bytes the nonce is complete but the tag is not: 27 leaves only 15 of its 16
  // bytes. These sizes must fail as decryption errors. rfind with position 0 tests for a prefix,
  // so the detail after it may vary.
  for (size_t size = 12; size <= 27; ++size) {
    auto result = decrypt_with_machine_key(counting_bytes(size));
    ASSERT_FALSE(result) << size;
    EXPECT_EQ(result.error().message(), "Failed to decrypt data") << size;
    EXPECT_EQ(result.error().full_message().rfind("Failed to decrypt data: ", 0), 0u) << size;
  }

  // Six bytes of text seal to 34, so the indexes below are the first and last nonce bytes (0 and
  // 11), the first ciphertext byte (12) and the last tag byte (33).
  auto sealed = encrypt_with_machine_key("secret");
  ASSERT_TRUE(sealed);
  // One byte in the nonce, the ciphertext and the tag.
  for (size_t index : {size_t{0}, size_t{11}, size_t{12}, sealed->size() - 1}) {
    auto altered = *sealed;
    altered[index] ^= 0x01;
    auto result = decrypt_with_machine_key(altered);
    ASSERT_FALSE(result) << index;
    EXPECT_EQ(result.error().full_message().rfind("Failed to decrypt data: ", 0), 0u)
        << index << ": " << result.error().full_message();
  }
}

TEST(Encryption, UserKeyOpensDataSealedElsewhere) {
  ScopedEnv unset(kKeyVariable, std::nullopt);
  auto opened = decrypt_with_user_key(hex(kSealedWithDefaultText), "user-123");
  ASSERT_TRUE(opened) << opened.error().full_message();
  EXPECT_EQ(*opened, "Geheim \xE2\x9C\x93 123");

  // The uid is part of the key, so one changed digit is enough to make the tag check fail.
  auto other_user = decrypt_with_user_key(hex(kSealedWithDefaultText), "user-124");
  ASSERT_FALSE(other_user);
  EXPECT_EQ(other_user.error().full_message().rfind("Failed to decrypt data: ", 0), 0u);

  // Pins the exact 32-byte key. A change to the derivation would still pass a round trip, but data
  // already stored under the old key would stop opening.
  auto key = derive_user_key("user-123");
  ASSERT_TRUE(key);
  EXPECT_EQ(to_hex(*key), "3ffa5dcc5b58d7d3debbf324f014beb65d372c29c26444cb4c5cbe4ae91ec2b2");

  auto sealed = encrypt_with_user_key("round trip", "user-123");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(decrypt_with_user_key(*sealed, "user-123").value_or("?"), "round trip");
}

// FF never occurs in valid UTF-8. Sealing takes the bytes as they are and the tag matches on
// opening, so the error comes from the text check after decryption.
TEST(Encryption, InvalidUtf8PlaintextIsReported) {
  auto sealed = encrypt_with_user_key("\xFF\xFE", "u");
  ASSERT_TRUE(sealed);
  auto opened = decrypt_with_user_key(*sealed, "u");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().full_message(), "Invalid UTF-8 in decrypted data");
}

// The length is the same one that a configured text must have to be accepted.
TEST(KeyDerivationText, BuiltInValueIsThirtyOneAsciiCharacters) {
  ScopedEnv unset(kKeyVariable, std::nullopt);
  EXPECT_EQ(kDefaultKeyDerivationText.size(), 31u);
  EXPECT_EQ(key_derivation_text(), kDefaultKeyDerivationText);
}

// Opening tries the configured text and also the built-in one, while sealing uses the configured
// text alone. Setting the variable therefore keeps older data readable without sealing anything
// new under the old key.
TEST(KeyDerivationText, ConfiguredTextSealsAndOldDataStillOpens) {
  ScopedEnv custom(kKeyVariable, std::string(kCustomText));
  EXPECT_EQ(key_derivation_text(), kCustomText);
  auto custom_data = decrypt_with_user_key(hex(kSealedWithCustomText), "user-123");
  ASSERT_TRUE(custom_data) << custom_data.error().full_message();
  EXPECT_EQ(*custom_data, "Geheim \xE2\x9C\x93 123");
  // Sealed before the text was configured: opens through the built-in text.
  auto old_data = decrypt_with_user_key(hex(kSealedWithDefaultText), "user-123");
  ASSERT_TRUE(old_data) << old_data.error().full_message();

  auto sealed = encrypt_with_user_key("new", "user-123");
  ASSERT_TRUE(sealed);
  // With the variable removed only the built-in text is left to try, so a failure here shows which
  // text sealed the data. On return this object is destroyed before custom, which then restores
  // the original value.
  ScopedEnv back_to_default(kKeyVariable, std::nullopt);
  EXPECT_FALSE(decrypt_with_user_key(*sealed, "user-123")) << "new data is sealed with the configured text";
}

TEST(KeyDerivationText, MalformedValuesFallBackToTheBuiltInText) {
  // Nine characters, 32 characters, and 31 bytes whose last is a lone UTF-8 lead byte instead of
  // ASCII: both the length and the character set are checked. The fallback is complete, so data
  // sealed with the custom text stays closed.
  for (const char* value : {"too short", "Custom-derivation-text-32-chars!", "Custom-derivation-text-31-char\xC3"}) {
    ScopedEnv bad(kKeyVariable, std::string(value));
    EXPECT_EQ(key_derivation_text(), kDefaultKeyDerivationText) << value;
    EXPECT_FALSE(decrypt_with_user_key(hex(kSealedWithCustomText), "user-123"));
    EXPECT_TRUE(decrypt_with_user_key(hex(kSealedWithDefaultText), "user-123"));
  }
}

// The machine identity is the registry's MachineGuid; the test swaps it and
// restores it afterwards.
class MachineGuidSwap : public ::testing::Test {
 protected:
  // Opening this key with KEY_SET_VALUE normally needs an elevated process; without that the
  // assertion fails and the test body is not run. The value belongs to the whole machine, so other
  // programs see the swapped one until TearDown.
  void SetUp() override {
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ | KEY_SET_VALUE,
                            key_.put()),
              ERROR_SUCCESS);
    auto value = read_registry_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
    ASSERT_TRUE(value);
    original_ = *value;
  }
  // Writing a string also sets the type back to REG_SZ, which undoes the test that stores a number
  // in this value.
  void TearDown() override { set_string(original_); }

  // The size is in bytes and counts the terminating null: a GUID of 36 characters takes 37 * 2 =
  // 74 bytes.
  void set_string(const std::wstring& value) {
    RegSetValueExW(key_.get(), L"MachineGuid", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }

  // Opened once in SetUp and kept, so that the test and TearDown write through the same handle.
  UniqueRegKey key_;
  std::wstring original_;
};

TEST_F(MachineGuidSwap, DataSealedOnAnotherMachineDoesNotOpen) {
  auto sealed = encrypt_with_machine_key("token");
  ASSERT_TRUE(sealed);
  auto key = derive_machine_key();
  ASSERT_TRUE(key);
  // The machine key is the SHA-256 of the GUID in UTF-8 followed directly by the built-in text,
  // with no separator.
  auto expected = sha256(bytes_of(to_utf8(original_) + std::string(kDefaultKeyDerivationText)));
  ASSERT_TRUE(expected);
  EXPECT_EQ(*key, *expected);

  // The key has to be derived from the registry again on the next call; one cached from the
  // sealing above would still open the data.
  set_string(L"11111111-2222-3333-4444-555555555555");
  auto opened = decrypt_with_machine_key(*sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().full_message().rfind("Failed to decrypt data: ", 0), 0u);
}

// A value of the wrong type must stop the derivation, and sealing with it, instead of yielding a
// key made from something else.
TEST_F(MachineGuidSwap, NonStringMachineGuidIsRefused) {
  const DWORD number = 7;
  RegSetValueExW(key_.get(), L"MachineGuid", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  auto key = derive_machine_key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "MachineGuid is not a string value");
  EXPECT_FALSE(encrypt_with_machine_key("x"));
}

// Asks for 64 bytes, two SHA-256 blocks, so that joining the blocks is tested too. One iteration
// checks the first round alone, and 80000 checks the repeated rounds.
TEST(Pbkdf2, MatchesPublishedVectors) {
  struct Vector {
    const char* password;
    const char* salt;
    uint32_t iterations;
    const char* expected;
  };
  const Vector vectors[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e3"
       "0bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1"
       "d078478f62b397f33c8d"},
  };
  for (const auto& v : vectors) {
    auto derived = pbkdf2_hmac_sha256(bytes_of(v.password), bytes_of(v.salt), v.iterations, 64);
    ASSERT_TRUE(derived) << derived.error().full_message();
    EXPECT_EQ(to_hex(*derived), v.expected) << v.password;
  }
}

TEST(PinHash, MatchesIndependentlyComputedHashes) {
  const auto salt = counting_bytes(32);
  struct Case {
    const char* pin;
    const char* expected;
  };
  // An empty PIN still hashes, and a PIN outside ASCII is hashed as its UTF-8 bytes. The third
  // literal is split because a hex escape would otherwise swallow the digits 55 as part of itself.
  const Case cases[] = {
      {"1234", "44e0190045b4e7f43875bd33ebebd43dc08ca558cf573c1b818946d4bc592613"},
      {"", "558d0ef50fb0b917435bdf66547c5c1be4bdcef4e50bebfaac5385e56d254a45"},
      {"p\xC3\xA4"
       "55",
       "7afe6e48f2a0fd4510e9e832d45e87706806a6d0b400434784b782de606a367e"},
  };
  for (const auto& c : cases) {
    auto hash = hash_pin(c.pin, salt);
    ASSERT_TRUE(hash) << hash.error().full_message();
    EXPECT_EQ(to_hex(*hash), c.expected) << c.pin;
  }
  // This salt is the first one without its last byte, so the differing hash shows that the whole
  // salt counts.
  auto other_salt = hash_pin("1234", counting_bytes(31));
  ASSERT_TRUE(other_salt);
  EXPECT_NE(to_hex(*other_salt), cases[0].expected);
}

// Gives each test a fresh database with no PIN stored. The tests hold the lock from their first
// line and pass the locked connection on.
class PinRow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_.path() / L"config.db", {});
    ASSERT_TRUE(opened) << opened.error().full_message();
    handle_ = *opened;
  }

  struct Row {
    std::vector<uint8_t> hash, salt;
  };
  // Takes the caller's connection instead of locking handle_, since the calling test already holds
  // that lock. It returns all rows, so that a leftover second one would show.
  std::vector<Row> rows(Connection& db) {
    std::vector<Row> out;
    auto stmt = db.prepare("SELECT pin_hash, salt FROM pin_auth");
    while (stmt->step().value_or(false)) out.push_back({stmt->column_blob(0), stmt->column_blob(1)});
    return out;
  }

  // Declared before handle_ so that it is destroyed after it: Windows normally refuses to delete a
  // database file that is still open.
  TempDir dir_;
  DatabaseHandle handle_;
};

TEST_F(PinRow, StoreReplacesTheSingleRow) {
  auto db = handle_.lock();
  // The fallback is the opposite of the expected answer, so a failed query fails the check instead
  // of passing as "no PIN".
  EXPECT_FALSE(pin_exists(*db).value_or(true));

  ASSERT_TRUE(store_pin(*db, "1234"));
  EXPECT_TRUE(pin_exists(*db).value_or(false));
  auto first = rows(*db);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].salt.size(), 32u);
  EXPECT_EQ(first[0].hash, hash_pin("1234", first[0].salt).value());

  // The same PIN again must draw a new salt, and with it a new hash, while the table stays at one
  // row.
  ASSERT_TRUE(store_pin(*db, "1234"));
  auto second = rows(*db);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].salt, first[0].salt);
  EXPECT_EQ(second[0].hash, hash_pin("1234", second[0].salt).value());
}

TEST_F(PinRow, FailedInsertKeepsTheOldPin) {
  auto db = handle_.lock();
  ASSERT_TRUE(store_pin(*db, "1111"));
  const auto before = rows(*db);
  // A TEMP trigger lives in this connection only and never reaches the file. It makes the insert
  // fail, so replacing the PIN has to be all or nothing: removing the old row first without
  // undoing that would leave the user with no PIN.
  ASSERT_TRUE(
      db->execute("CREATE TEMP TRIGGER refuse_pin BEFORE INSERT ON pin_auth "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto status = store_pin(*db, "2222");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().full_message(), "Failed to insert PIN: refused");
  const auto after = rows(*db);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].hash, before[0].hash);
  EXPECT_EQ(after[0].hash, hash_pin("1111", after[0].salt).value());
}

// SQLite rejects a BEGIN inside an open transaction, so store_pin cannot simply start its own
// here, nor may it commit the caller's. The first block shows that its write is undone with the
// outer transaction, the second that it stays after the outer commit.
TEST_F(PinRow, StoreWorksInsideTheCallersTransaction) {
  auto db = handle_.lock();
  {
    auto outer = Transaction::begin(*db);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(store_pin(*db, "4321"));
    // Dropped without commit: the caller's rollback takes the PIN with it.
  }
  EXPECT_FALSE(pin_exists(*db).value_or(true));
  {
    auto outer = Transaction::begin(*db);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(store_pin(*db, "4321"));
    ASSERT_TRUE(outer->commit());
  }
  EXPECT_TRUE(pin_exists(*db).value_or(false));
}

}  // namespace
}  // namespace brevora
