/*
 * Every operation here that returns a Result or Status, from hashing and key derivation to sealing
 * and PIN storage, fails with the same error and leaves its inputs unread. No key, ciphertext or
 * hash is produced, and only the derivation text comes back as a value.
 */
#include "encryption.h"

namespace brevora {
namespace {
Error not_ready() { return Error("Not implemented yet"); }
}  // namespace
std::string key_derivation_text() { return std::string(kDefaultKeyDerivationText); }
Result<Bytes> random_bytes(size_t) { return not_ready(); }
Result<Bytes> sha256(std::span<const uint8_t>) { return not_ready(); }
Result<Bytes> pbkdf2_hmac_sha256(std::span<const uint8_t>, std::span<const uint8_t>, uint32_t, size_t) { return not_ready(); }
Result<Bytes> aes_gcm_seal(std::span<const uint8_t>, std::span<const uint8_t>) { return not_ready(); }
Result<Bytes> aes_gcm_open(std::span<const uint8_t>, std::span<const uint8_t>) { return not_ready(); }
Result<Bytes> derive_machine_key() { return not_ready(); }
Result<Bytes> derive_user_key(std::string_view) { return not_ready(); }
Result<Bytes> encrypt_with_machine_key(std::string_view) { return not_ready(); }
Result<std::string> decrypt_with_machine_key(std::span<const uint8_t>) { return not_ready(); }
Result<Bytes> encrypt_with_user_key(std::string_view, std::string_view) { return not_ready(); }
Result<std::string> decrypt_with_user_key(std::span<const uint8_t>, std::string_view) { return not_ready(); }
Result<Bytes> hash_pin(std::string_view, std::span<const uint8_t>) { return not_ready(); }
// This is an error rather than false, so a caller must check the Result before taking the answer
// as "no PIN".
Result<bool> pin_exists(Connection&) { return not_ready(); }
Status store_pin(Connection&, std::string_view) { return not_ready(); }
}  // namespace brevora
