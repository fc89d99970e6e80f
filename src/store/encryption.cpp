/*
 * Seals and opens text with AES-256-GCM through Windows CNG, and stores the salted hash of a PIN.
 * A key is the SHA-256 of an identity, either the machine's registry GUID or a user id, followed
 * by a configurable derivation text. Sealed data is laid out as nonce, ciphertext and tag, so
 * opening needs just the key and the bytes. Sealing uses the current derivation text, while
 * opening can retry with the built-in one. Algorithm handles are opened on first use and shared by
 * later calls; keys and hashes are created per call.
 */
#include "encryption.h"

#include <windows.h>
#include <bcrypt.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

#include "console.h"
#include "env_file.h"
#include "text.h"
#include "win32.h"

namespace brevora {
namespace {

// NTSTATUS is signed, so the casts turn codes with the top bit set into the negative values that
// CNG returns.
constexpr NTSTATUS kStatusAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000DL);
constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023L);
constexpr NTSTATUS kStatusNotSupported = static_cast<NTSTATUS>(0xC00000BBL);
constexpr NTSTATUS kStatusInvalidHandle = static_cast<NTSTATUS>(0xC0000008L);
constexpr const char* kKeyDerivationVariable = "BREVORA_KEY_DERIVATION_TEXT";

// Error and warning codes have the top bit set and are negative, so zero and the positive codes
// count as success.
bool nt_success(NTSTATUS status) { return status >= 0; }

// CNG reports NTSTATUS codes, whose texts live in ntdll's message table and
// are missing under some runtimes; the few that matter get fixed wording.
std::string cng_status_text(NTSTATUS status) {
  switch (status) {
    case kStatusAuthTagMismatch:
      return "authentication tag mismatch";
    case kStatusInvalidParameter:
      return "invalid parameter";
    case kStatusBufferTooSmall:
      return "buffer too small";
    case kStatusNotSupported:
      return "not supported";
    case kStatusInvalidHandle:
      return "invalid handle";
    default: {
      // The longest text is 11 characters of prefix, 8 hex digits and the terminator, 20 bytes in
      // all, so 32 is enough.
      char text[32];
      std::snprintf(text, sizeof text, "NTSTATUS 0x%08lX", static_cast<unsigned long>(status));
      return text;
    }
  }
}

Error cng_error(const char* what, NTSTATUS status) { return Error(what, Error(cng_status_text(status))); }

// Owns one CNG algorithm handle together with the status of setting it up. The constructor cannot
// return an error, so callers check the object before use. Copying is disabled because two owners
// would close the handle twice.
class AlgorithmProvider {
 public:
  AlgorithmProvider(const wchar_t* algorithm, ULONG flags) {
    status_ = BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, flags);
    if (!nt_success(status_)) handle_ = nullptr;
  }
  AlgorithmProvider(const AlgorithmProvider&) = delete;
  AlgorithmProvider& operator=(const AlgorithmProvider&) = delete;
  ~AlgorithmProvider() {
    if (handle_) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  BCRYPT_ALG_HANDLE get() const { return handle_; }
  NTSTATUS status() const { return status_; }

  // Records a failure that happens after opening. The handle then stays non-null, so a provider
  // that needs further setup has to be judged by its status as well as its handle.
  void set_status(NTSTATUS status) { status_ = status; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
  NTSTATUS status_ = 0;
};

// Providers are opened once per process and shared: CNG algorithm handles
// may be used from any thread, and opening them is the costly part.
const AlgorithmProvider& sha256_provider() {
  static const AlgorithmProvider provider(BCRYPT_SHA256_ALGORITHM, 0);
  return provider;
}

// The HMAC flag is fixed when a handle is opened, so this cannot share the plain SHA-256 handle.
// BCryptDeriveKeyPBKDF2 requires a handle opened this way.
const AlgorithmProvider& hmac_sha256_provider() {
  static const AlgorithmProvider provider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return provider;
}

// The chaining mode is a property of the handle, so GCM and ECB each need their own. call_once
// sets the mode before any caller receives the provider, and a failure is kept in the status that
// import_aes_key checks.
const AlgorithmProvider& aes_gcm_provider() {
  static AlgorithmProvider provider(BCRYPT_AES_ALGORITHM, 0);
  static std::once_flag mode_set;
  std::call_once(mode_set, [] {
    if (!provider.get()) return;
    NTSTATUS status = BCryptSetProperty(provider.get(), BCRYPT_CHAINING_MODE,
                                        reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                        sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
    if (!nt_success(status)) provider.set_status(status);
  });
  return provider;
}

// ECB over one block is the bare AES block operation, and empty_message_tag uses it for exactly
// that. Messages themselves go through the GCM provider.
const AlgorithmProvider& aes_ecb_provider() {
  static AlgorithmProvider provider(BCRYPT_AES_ALGORITHM, 0);
  static std::once_flag mode_set;
  std::call_once(mode_set, [] {
    if (!provider.get()) return;
    NTSTATUS status = BCryptSetProperty(provider.get(), BCRYPT_CHAINING_MODE,
                                        reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                                        sizeof(BCRYPT_CHAIN_MODE_ECB), 0);
    if (!nt_success(status)) provider.set_status(status);
  });
  return provider;
}

// Owns a key handle for the length of one operation and destroys it on every return path. It holds
// null until put() has been filled.
class SymmetricKey {
 public:
  SymmetricKey() = default;
  SymmetricKey(const SymmetricKey&) = delete;
  SymmetricKey& operator=(const SymmetricKey&) = delete;
  ~SymmetricKey() {
    if (handle_) BCryptDestroyKey(handle_);
  }
  // For CNG to write a new handle into. Use it on an empty object: a handle already held would be
  // overwritten without being destroyed.
  BCRYPT_KEY_HANDLE* put() { return &handle_; }
  BCRYPT_KEY_HANDLE get() const { return handle_; }

 private:
  BCRYPT_KEY_HANDLE handle_ = nullptr;
};

// CNG wants a non-null buffer even for zero bytes.
PUCHAR input_pointer(std::span<const uint8_t> data) {
  // The static byte is just an address to point at, and the callers pass a length of 0 with it.
  // The const_cast is there because CNG declares its input buffers without const, though it only
  // reads them.
  static uint8_t empty = 0;
  return data.empty() ? &empty : const_cast<PUCHAR>(data.data());
}

// Reports failure in two ways: an Error when the provider is unavailable or the key is not 32
// bytes, and otherwise the raw NTSTATUS of the import. Callers must check both before using the
// handle.
Result<NTSTATUS> import_aes_key(std::span<const uint8_t> key, SymmetricKey& handle) {
  const auto& provider = aes_gcm_provider();
  if (!provider.get() || !nt_success(provider.status())) return cng_error("AES-GCM unavailable", provider.status());
  if (key.size() != 32) return Error("AES-256 key must be 32 bytes");
  NTSTATUS status = BCryptGenerateSymmetricKey(provider.get(), handle.put(), nullptr, 0, input_pointer(key),
                                               static_cast<ULONG>(key.size()), 0);
  return status;
}

// The GCM tag of an empty message with no associated data is E_K(nonce || 0^31 || 1):
// GHASH over nothing is zero. Some CNG implementations (Wine's among them)
// neither compute nor check the tag when there is no data, so for that one
// case the tag is computed here, with the same AES key, and compared.
Result<Bytes> empty_message_tag(std::span<const uint8_t> key, std::span<const uint8_t> nonce) {
  const auto& provider = aes_ecb_provider();
  if (!provider.get() || !nt_success(provider.status())) return cng_error("AES unavailable", provider.status());
  SymmetricKey handle;
  NTSTATUS status = BCryptGenerateSymmetricKey(provider.get(), handle.put(), nullptr, 0, input_pointer(key),
                                               static_cast<ULONG>(key.size()), 0);
  if (!nt_success(status)) return cng_error("Failed to import key", status);
  // Builds the one 16-byte block to encrypt: a 12-byte nonce followed by the 32-bit big-endian
  // counter value 1. The call below uses no padding, so the nonce and these four bytes must fill a
  // whole block.
  Bytes counter_block(nonce.begin(), nonce.end());
  counter_block.insert(counter_block.end(), {0, 0, 0, 1});
  Bytes tag(kTagSize);
  ULONG written = 0;
  status = BCryptEncrypt(handle.get(), counter_block.data(), static_cast<ULONG>(counter_block.size()), nullptr, nullptr,
                         0, tag.data(), static_cast<ULONG>(tag.size()), &written, 0);
  if (!nt_success(status) || written != kTagSize) return cng_error("Failed to compute tag", status);
  return tag;
}

// The OR collects the differences of all bytes and the loop has no early exit, so the time taken
// does not show where the first mismatch is. For example, 0x12 against 0x13 leaves 0x01, which no
// later byte can clear. Unequal lengths return at once.
bool equal_in_constant_time(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  uint8_t difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

// Requires the exact length and characters from space (0x20) to tilde (0x7E). Bytes of 0x80 and
// above fail whether char is signed or not: as negative values they are below 0x20, otherwise they
// are above 0x7E.
bool is_valid_key_derivation_text(std::string_view text) {
  if (text.size() != kKeyDerivationTextLength) return false;
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

void warn_once_about_key_derivation_text() {
  static std::atomic<bool> warned{false};
  // exchange returns the earlier value, so exactly one thread sees false and prints, even when
  // several arrive together.
  if (warned.exchange(true)) return;
  write_stderr_line(std::string("Warning: ") + kKeyDerivationVariable + " must be exactly " +
                    std::to_string(kKeyDerivationTextLength) +
                    " printable ASCII characters; using the built-in value.");
}

// The `.env` file is read once: the key text is needed on every decryption,
// some of them inside the keyboard hook.
const std::optional<std::string>& key_derivation_text_from_env_file() {
  static const std::optional<std::string> value = env_file_value(kKeyDerivationVariable);
  return value;
}

Bytes concat(std::string_view a, std::string_view b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Hashes identity and text as one run of bytes, which gives the 32 bytes that AES-256 needs. The
// order matters: swapping the parts would give other keys and leave existing data unopenable. The
// joined buffer is wiped because it holds the key's full input.
Result<Bytes> derive_key_from(std::string_view identity, std::string_view derivation_text) {
  Bytes material = concat(identity, derivation_text);
  auto key = sha256(material);
  secure_clear(material);
  return key;
}

// Passes a failed open through unchanged. The byte buffer is wiped as soon as the text is copied,
// and the text is wiped too if it is not valid UTF-8, so the returned string is the one copy left
// by this function.
Result<std::string> utf8_plaintext(Result<Bytes> opened) {
  if (!opened) return std::move(opened).error();
  Bytes& bytes = *opened;
  std::string text(bytes.begin(), bytes.end());
  secure_clear(bytes);
  if (!is_valid_utf8(text)) {
    secure_clear(text);
    return Error("Invalid UTF-8 in decrypted data");
  }
  return text;
}

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Opens `sealed` with keys derived from `identity`: first with the configured
// key text, then, when that differs from the built-in one, with the built-in
// text, so data sealed before the text was configured keeps opening.
template <typename DeriveKey>
Result<Bytes> open_with_derived_keys(std::span<const uint8_t> sealed, DeriveKey derive) {
  // Refuses input that cannot even hold a nonce before any key is derived.
  if (sealed.size() < kNonceSize) return Error("Encrypted data too short");
  const std::string configured = key_derivation_text();
  auto key = derive(configured);
  if (!key) return std::move(key).error();
  auto opened = aes_gcm_open(*key, sealed);
  secure_clear(*key);
  // When the configured text equals the built-in one, a second attempt would derive the same key
  // and fail again, so the first result stands. Any failure leads to the retry, because a wrong
  // key and damaged data both show up as a tag mismatch.
  if (opened || configured == kDefaultKeyDerivationText) return opened;
  auto fallback_key = derive(std::string(kDefaultKeyDerivationText));
  if (!fallback_key) return opened;
  auto fallback = aes_gcm_open(*fallback_key, sealed);
  secure_clear(*fallback_key);
  // If both attempts fail, the error from the configured key is returned, as that is the key in
  // current use.
  return fallback ? std::move(fallback) : std::move(opened);
}

struct MachineIdentity {
  std::string text;
};

// Reads the value on each call, without a cache. The text becomes key input, so any change in how
// it is read or trimmed would change the machine key and make existing data unreadable.
Result<MachineIdentity> read_machine_identity() {
  UniqueRegKey key;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ, key.put());
  if (status != ERROR_SUCCESS) {
    write_stderr_line("Failed to open Cryptography registry key, error: " + std::to_string(status));
    return Error("Failed to open Cryptography registry key", Error(windows_error_message(status)));
  }
  wchar_t buffer[256] = {};
  // The registry call takes the buffer size in bytes and writes back the size of the data. A value
  // longer than 256 wide characters fails with an error and is not cut short.
  DWORD size = sizeof(buffer);
  DWORD type = 0;
  status = RegQueryValueExW(key.get(), L"MachineGuid", nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
  key.reset();
  if (status != ERROR_SUCCESS) {
    write_stderr_line("Failed to read MachineGuid from registry, error: " + std::to_string(status));
    return Error("Failed to read MachineGuid from registry", Error(windows_error_message(status)));
  }
  if (type != REG_SZ) return Error("MachineGuid is not a string value");
  // The size is in bytes and may include the terminator, which must not enter the key. A
  // 36-character value stored with its terminator gives 74 bytes, so 37 units, and the loop below
  // trims it to 36.
  std::wstring_view wide(buffer, size / sizeof(wchar_t));
  while (!wide.empty() && wide.back() == L'\0') wide.remove_suffix(1);
  auto utf8 = to_utf8_strict(wide);
  if (!utf8) return Error("Invalid UTF-16 in MachineGuid");
  return MachineIdentity{std::move(*utf8)};
}

}  // namespace

// ---- Key-derivation text ---------------------------------------------------

std::string key_derivation_text() {
  // The environment variable comes first, then the .env file, then the built-in text. A variable
  // that is set but invalid goes straight to the built-in text; the .env file is not consulted
  // then. The variable is read on every call, while the file's value is cached.
  std::optional<std::string> value = get_env(kKeyDerivationVariable);
  if (!value) value = key_derivation_text_from_env_file();
  if (!value) return std::string(kDefaultKeyDerivationText);
  if (!is_valid_key_derivation_text(*value)) {
    warn_once_about_key_derivation_text();
    return std::string(kDefaultKeyDerivationText);
  }
  return *value;
}

// ---- Primitives ------------------------------------------------------------

Result<Bytes> random_bytes(size_t count) {
  Bytes out(count);
  if (count == 0) return out;
  // The null algorithm handle is allowed because the flag selects the system's preferred
  // generator.
  NTSTATUS status = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!nt_success(status)) return cng_error("Failed to generate random bytes", status);
  return out;
}

// Hashes the input in one pass and returns 32 bytes. Empty input is valid and gives the digest of
// the empty message.
Result<Bytes> sha256(std::span<const uint8_t> data) {
  const auto& provider = sha256_provider();
  if (!provider.get()) return cng_error("SHA-256 unavailable", provider.status());
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status = BCryptCreateHash(provider.get(), &hash, nullptr, 0, nullptr, 0, 0);
  if (!nt_success(status)) return cng_error("Failed to create hash", status);
  Bytes digest(32);
  status = BCryptHashData(hash, input_pointer(data), static_cast<ULONG>(data.size()), 0);
  // Finishing is skipped when hashing failed, so status keeps the first error, and the hash object
  // is destroyed below in either case.
  if (nt_success(status)) status = BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  BCryptDestroyHash(hash);
  if (!nt_success(status)) return cng_error("Failed to hash data", status);
  return digest;
}

// The output length is the caller's choice. The same password, salt, iteration count and length
// give the same bytes, which is what makes a stored hash comparable.
Result<Bytes> pbkdf2_hmac_sha256(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations,
                                 size_t length) {
  const auto& provider = hmac_sha256_provider();
  if (!provider.get()) return cng_error("HMAC-SHA256 unavailable", provider.status());
  Bytes out(length);
  NTSTATUS status = BCryptDeriveKeyPBKDF2(provider.get(), input_pointer(password), static_cast<ULONG>(password.size()),
                                          input_pointer(salt), static_cast<ULONG>(salt.size()), iterations, out.data(),
                                          static_cast<ULONG>(out.size()), 0);
  if (!nt_success(status)) return cng_error("Failed to derive key", status);
  return out;
}

// Returns nonce, ciphertext and tag in one buffer. GCM ciphertext is as long as the plaintext:
// with a 12-byte nonce and a 16-byte tag, 5 bytes of text make 33.
Result<Bytes> aes_gcm_seal(std::span<const uint8_t> key, std::span<const uint8_t> plaintext) {
  SymmetricKey handle;
  auto imported = import_aes_key(key, handle);
  if (!imported) return std::move(imported).error().wrap("Failed to encrypt data");
  if (!nt_success(*imported)) return cng_error("Failed to encrypt data", *imported);

  // A new random nonce for each call, because GCM breaks down when a nonce is used twice with the
  // same key. Sealing the same text twice therefore gives different bytes.
  auto nonce = random_bytes(kNonceSize);
  if (!nonce) return std::move(nonce).error().wrap("Failed to encrypt data");

  Bytes sealed(kNonceSize + plaintext.size() + kTagSize);
  std::copy(nonce->begin(), nonce->end(), sealed.begin());
  // With no ciphertext the tag directly follows the nonce. It is computed by hand because not all
  // CNG implementations produce it for an empty message.
  if (plaintext.empty()) {
    auto tag = empty_message_tag(key, *nonce);
    if (!tag) return std::move(tag).error().wrap("Failed to encrypt data");
    std::copy(tag->begin(), tag->end(), sealed.begin() + kNonceSize);
    return sealed;
  }
  uint8_t* ciphertext = sealed.data() + kNonceSize;
  uint8_t* tag = ciphertext + plaintext.size();

  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  // Sets the structure's size and version, which CNG checks, and zeroes the rest, so no associated
  // data is passed. It must run before the fields below are filled.
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = nonce->data();
  info.cbNonce = static_cast<ULONG>(kNonceSize);
  // Points into the sealed buffer, so BCryptEncrypt writes the tag straight behind the ciphertext.
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(kTagSize);
  ULONG written = 0;
  NTSTATUS status = BCryptEncrypt(handle.get(), input_pointer(plaintext), static_cast<ULONG>(plaintext.size()), &info,
                                  nullptr, 0, ciphertext, static_cast<ULONG>(plaintext.size()), &written, 0);
  if (!nt_success(status)) return cng_error("Failed to encrypt data", status);
  return sealed;
}

// Reverses aes_gcm_seal and returns the plaintext only when the tag matches. The two length checks
// come first because the subtraction of kSealOverhead below is unsigned and would wrap around on
// shorter input.
Result<Bytes> aes_gcm_open(std::span<const uint8_t> key, std::span<const uint8_t> sealed) {
  if (sealed.size() < kNonceSize) return Error("Encrypted data too short");
  if (sealed.size() < kSealOverhead)
    return Error("Failed to decrypt data", Error("ciphertext shorter than the authentication tag"));

  SymmetricKey handle;
  auto imported = import_aes_key(key, handle);
  if (!imported) return std::move(imported).error().wrap("Failed to decrypt data");
  if (!nt_success(*imported)) return cng_error("Failed to decrypt data", *imported);

  // What remains between nonce and tag. With 28 bytes of overhead, a sealed size of 33 leaves 5
  // and a size of 28 leaves 0, the empty message.
  const size_t body = sealed.size() - kSealOverhead;
  Bytes nonce(sealed.begin(), sealed.begin() + kNonceSize);
  Bytes tag(sealed.end() - kTagSize, sealed.end());
  if (body == 0) {
    auto expected = empty_message_tag(key, nonce);
    if (!expected) return std::move(expected).error().wrap("Failed to decrypt data");
    // The comparison is needed here because a CNG implementation may skip the tag check when there
    // is no data. The mismatch is reported with the same status that CNG uses for a failed tag.
    if (!equal_in_constant_time(*expected, tag)) return cng_error("Failed to decrypt data", kStatusAuthTagMismatch);
    return Bytes();
  }
  std::span<const uint8_t> ciphertext = sealed.subspan(kNonceSize, body);

  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = nonce.data();
  info.cbNonce = static_cast<ULONG>(nonce.size());
  // For decryption the tag is an input: BCryptDecrypt compares it with the one it computes and
  // fails on a difference.
  info.pbTag = tag.data();
  info.cbTag = static_cast<ULONG>(tag.size());
  Bytes plaintext(body);
  ULONG written = 0;
  NTSTATUS status = BCryptDecrypt(handle.get(), input_pointer(ciphertext), static_cast<ULONG>(body), &info, nullptr, 0,
                                  plaintext.data(), static_cast<ULONG>(body), &written, 0);
  if (!nt_success(status)) {
    // A failed decryption may already have written output that did not pass the tag check, so the
    // buffer is wiped before the error is returned.
    secure_clear(plaintext);
    return cng_error("Failed to decrypt data", status);
  }
  return plaintext;
}

// ---- Keys and sealing ------------------------------------------------------

Result<Bytes> derive_machine_key() {
  auto identity = read_machine_identity();
  if (!identity) return std::move(identity).error();
  return derive_key_from(identity->text, key_derivation_text());
}

// The key depends on the user id and derivation text alone, so the same pair gives the same key on
// any machine, unlike the machine key.
Result<Bytes> derive_user_key(std::string_view uid) { return derive_key_from(uid, key_derivation_text()); }

// Seals with the configured derivation text alone; the built-in one is a fallback for opening. The
// key is wiped whether or not sealing succeeded.
Result<Bytes> encrypt_with_machine_key(std::string_view plaintext) {
  auto key = derive_machine_key();
  if (!key) return std::move(key).error();
  auto sealed = aes_gcm_seal(*key, as_bytes(plaintext));
  secure_clear(*key);
  return sealed;
}

Result<std::string> decrypt_with_machine_key(std::span<const uint8_t> sealed) {
  // Repeats the length check of open_with_derived_keys so that input too short to open fails
  // without a registry read.
  if (sealed.size() < kNonceSize) return Error("Encrypted data too short");
  auto identity = read_machine_identity();
  if (!identity) return std::move(identity).error();
  return utf8_plaintext(
      open_with_derived_keys(sealed, [&](std::string_view text) { return derive_key_from(identity->text, text); }));
}

Result<Bytes> encrypt_with_user_key(std::string_view plaintext, std::string_view uid) {
  auto key = derive_user_key(uid);
  if (!key) return std::move(key).error();
  auto sealed = aes_gcm_seal(*key, as_bytes(plaintext));
  secure_clear(*key);
  return sealed;
}

// The uid must be the one used for sealing. A different uid derives a different key, which appears
// as a tag mismatch and not as a separate error.
Result<std::string> decrypt_with_user_key(std::span<const uint8_t> sealed, std::string_view uid) {
  return utf8_plaintext(
      open_with_derived_keys(sealed, [&](std::string_view text) { return derive_key_from(uid, text); }));
}

// ---- PIN -------------------------------------------------------------------

Result<Bytes> hash_pin(std::string_view pin, std::span<const uint8_t> salt) {
  auto hash = pbkdf2_hmac_sha256(as_bytes(pin), salt, kPinIterations, 32);
  if (!hash) return std::move(hash).error().wrap("Failed to hash PIN");
  return hash;
}

Result<bool> pin_exists(Connection& db) {
  auto stmt = db.prepare("SELECT COUNT(*) FROM pin_auth");
  if (!stmt) return std::move(stmt).error().wrap("Failed to check PIN setup");
  auto row = stmt->step();
  if (!row) return std::move(row).error().wrap("Failed to check PIN setup");
  // COUNT(*) yields one row even for an empty table, so the lack of a row is treated as a failure
  // and not as "no PIN".
  if (!*row) return Error("Failed to check PIN setup");
  return stmt->column_int64(0) > 0;
}

// Replaces any stored PIN with a hash under a new salt. The random bytes and the slow hash are
// finished before the savepoint begins, so the database is not held in a change while they run.
Status store_pin(Connection& db, std::string_view pin) {
  auto salt = random_bytes(kPinSaltSize);
  if (!salt) return std::move(salt).error();
  auto hash = hash_pin(pin, *salt);
  if (!hash) return std::move(hash).error();

  // Delete and insert together: a failed insert must not leave the user
  // without the PIN that guards the sensitive triggers.
  auto savepoint = Savepoint::begin(db);
  if (!savepoint) return std::move(savepoint).error();
  // From here on, an early return destroys the savepoint, which rolls back and restores the old
  // row. The statement is declared later, so it is finalized before that rollback runs.
  if (auto s = db.execute("DELETE FROM pin_auth"); !s) return s;
  auto stmt = db.prepare("INSERT INTO pin_auth (pin_hash, salt) VALUES (?, ?)");
  if (!stmt) return std::move(stmt).error().wrap("Failed to insert PIN");
  Status inserted = stmt->bind_blob(1, *hash);
  if (inserted) inserted = stmt->bind_blob(2, *salt);
  if (inserted) inserted = stmt->run();
  if (!inserted) return std::move(inserted).error().wrap("Failed to insert PIN");
  // The new PIN counts only once this succeeds. When the caller already has a transaction open, it
  // becomes permanent with the caller's commit.
  return savepoint->release();
}

}  // namespace brevora
