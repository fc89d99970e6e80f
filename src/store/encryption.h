// Local sealing of secrets and the PIN hash.
//
// Sign-in tokens are sealed with a key bound to this Windows installation, so
// a copied database opens nowhere else; sensitive replacements are sealed with
// a key bound to the signed-in user, so the same ciphertext opens on every
// machine of that user. Both use AES-256-GCM through Windows CNG; the layout of
// sealed data is nonce (12 bytes) || ciphertext || tag (16 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database.h"
#include "result.h"

namespace brevora {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSealOverhead = kNonceSize + kTagSize;
inline constexpr size_t kKeyDerivationTextLength = 31;
inline constexpr size_t kPinSaltSize = 32;
inline constexpr uint32_t kPinIterations = 100000;

// The text mixed into both key derivations. Every stored ciphertext depends
// on it, so the built-in value never changes; an installation may set its own
// through BREVORA_KEY_DERIVATION_TEXT (process environment, else the `.env`
// beside the executable). A value that is not exactly 31 printable ASCII
// characters is ignored with a warning and the built-in value is used.
inline constexpr std::string_view kDefaultKeyDerivationText = "Nolmark.Brevora:local-seal/2024";
std::string key_derivation_text();

// CNG primitives.
Result<Bytes> random_bytes(size_t count);
Result<Bytes> sha256(std::span<const uint8_t> data);
Result<Bytes> pbkdf2_hmac_sha256(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations,
                                 size_t length);
Result<Bytes> aes_gcm_seal(std::span<const uint8_t> key, std::span<const uint8_t> plaintext);
// Errors: "Encrypted data too short", "Failed to decrypt data: <cipher error>".
// The plaintext is returned as bytes; text callers check UTF-8 themselves.
Result<Bytes> aes_gcm_open(std::span<const uint8_t> key, std::span<const uint8_t> sealed);

// SHA-256(MachineGuid || key-derivation text). Errors: "Failed to open
// Cryptography registry key", "Failed to read MachineGuid from registry",
// "MachineGuid is not a string value", "Invalid UTF-16 in MachineGuid".
Result<Bytes> derive_machine_key();
// SHA-256(uid || key-derivation text).
Result<Bytes> derive_user_key(std::string_view uid);

Result<Bytes> encrypt_with_machine_key(std::string_view plaintext);
Result<std::string> decrypt_with_machine_key(std::span<const uint8_t> sealed);
Result<Bytes> encrypt_with_user_key(std::string_view plaintext, std::string_view uid);
// The counterpart used for sensitive replacements; errors as for the machine
// key plus "Invalid UTF-8 in decrypted data".
Result<std::string> decrypt_with_user_key(std::span<const uint8_t> sealed, std::string_view uid);

// PBKDF2-HMAC-SHA256(pin, salt, 100000 iterations) -> 32 bytes. Fails only
// when CNG itself fails; a failure never yields a usable hash.
Result<Bytes> hash_pin(std::string_view pin, std::span<const uint8_t> salt);

// The single row of pin_auth. The caller holds the database lock.
// Error: "Failed to check PIN setup".
Result<bool> pin_exists(Connection& db);
// Replaces the stored PIN with a fresh salt and hash in one transaction: when
// the insert fails, the old PIN stays. Error of the insert: "Failed to insert PIN".
Status store_pin(Connection& db, std::string_view pin);

}  // namespace brevora
