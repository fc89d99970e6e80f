/*
 * Decides whether a downloaded installer may be used. verify_installer first hashes the file and
 * compares the digest with the one in UpdateInfo, then verify_signature asks PowerShell for the
 * Authenticode status and, if a thumbprint is given, for the signer's. Each PowerShell question
 * goes through query_signature, which quotes the path, runs the command and separates "could not
 * run" from "ran and failed". The first check that does not pass ends the chain with its error,
 * and an empty result means that all required checks passed.
 */
#include "verification.h"

#include <windows.h>
#include <bcrypt.h>

#include <fstream>

#include "console.h"
#include "text.h"
#include "win32.h"

namespace brevora {

namespace {

constexpr size_t kChecksumBlock = 8192;

// The characters PowerShell accepts as single quotes.
constexpr char32_t kPowerShellQuotes[] = {U'\'', U'\u2018', U'\u2019', U'\u201A', U'\u201B'};

bool is_powershell_quote(char32_t c) {
  for (char32_t q : kPowerShellQuotes)
    if (c == q) return true;
  return false;
}

// Owns one CNG hash computation. Call ok() first, then add() for each block in file order, then
// finish() once: the hash object is not created as reusable, so it takes no more data after that.
// Copying is disabled because two owners would destroy the same handles twice.
class Sha256 {
 public:
  Sha256() {
    // If the provider cannot be opened, && skips the hash creation and hash_ stays null, which the
    // destructor checks for.
    ok_ = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
          BCRYPT_SUCCESS(BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0));
  }
  ~Sha256() {
    // The hash belongs to the algorithm provider, so it is destroyed before the provider is
    // closed.
    if (hash_) BCryptDestroyHash(hash_);
    if (algorithm_) BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool ok() const { return ok_; }
  bool add(const char* data, size_t size) {
    return BCRYPT_SUCCESS(
        BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(data)), static_cast<ULONG>(size), 0));
  }
  std::optional<std::vector<uint8_t>> finish() {
    // A SHA-256 digest has 32 bytes, and BCryptFinishHash requires the buffer to have exactly the
    // digest's length.
    std::vector<uint8_t> digest(32);
    if (!BCRYPT_SUCCESS(BCryptFinishHash(hash_, digest.data(), static_cast<ULONG>(digest.size()), 0)))
      return std::nullopt;
    return digest;
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
  bool ok_ = false;
};

// One Get-AuthenticodeSignature property of the file.
struct SignatureQuery {
  std::optional<UpdateError> not_started;  // PowerShell could not be run
  bool failed = false;                     // it ran and exited with an error
  std::string output;                      // trimmed standard output
};

// The path is quoted, but property goes into the command as it is, so pass only fixed property
// names. start_failure becomes the front of the error text when PowerShell cannot be run, which
// lets the caller tell its two queries apart.
SignatureQuery query_signature(const std::string& path_text, const std::string& property, const char* start_failure) {
  SignatureQuery query;
  // -LiteralPath: brackets in a folder name must not act as wildcards.
  const std::string command =
      "(Get-AuthenticodeSignature -LiteralPath " + powershell_single_quoted(path_text) + ")." + property;
  auto run = run_powershell(command);
  if (!run) {
    query.not_started = UpdateError::signature(std::string(start_failure) + ": " + run.error().full_message());
    return query;
  }
  // A non-zero exit code is not an error of run_powershell, so it has to be checked here before
  // the output is used.
  if (run->exit_code != 0) {
    write_stderr_line("[WARN] [VERIFY] PowerShell command failed: " + sanitize_utf8(run->errors));
    query.failed = true;
    return query;
  }
  // PowerShell ends its output with a line break; without the trim, the comparison with "Valid"
  // would fail.
  query.output = trim(sanitize_utf8(run->output));
  return query;
}

}  // namespace

UpdateResult<std::string> compute_file_checksum(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return UpdateError::io("Failed to open file for checksum: " + windows_error_message(GetLastError()));
  Sha256 sha;
  if (!sha.ok()) return UpdateError::io("Failed to read file for checksum: SHA-256 is not available");
  std::vector<char> block(kChecksumBlock);
  // The last read usually comes up short and sets eofbit and failbit, so gcount() tells how much
  // to hash. A file of 20,000 bytes is read as 8192, 8192 and 3616. An empty file adds nothing and
  // gets the digest of empty input.
  while (file) {
    file.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::streamsize got = file.gcount();
    // Only badbit means a real read error here, since failbit is also set by an ordinary end of
    // file.
    if (file.bad()) return UpdateError::io("Failed to read file for checksum: read error");
    if (got > 0 && !sha.add(block.data(), static_cast<size_t>(got)))
      return UpdateError::io("Failed to read file for checksum: hashing failed");
  }
  auto digest = sha.finish();
  if (!digest) return UpdateError::io("Failed to read file for checksum: hashing failed");
  return to_lower_ascii(to_hex(*digest));
}

std::string powershell_single_quoted(std::string_view text) {
  std::string out = "'";
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    // decode_utf8 moves pos past the character, so start to pos spans all its bytes, and a
    // typographic quote of three bytes is copied and doubled whole.
    auto c = decode_utf8(text, pos);
    if (!c) {
      // Not valid UTF-8: callers refuse such paths before quoting.
      out.push_back(text[start]);
      // Setting pos here guarantees progress by one byte, wherever the failed decode left it.
      pos = start + 1;
      continue;
    }
    out.append(text.substr(start, pos - start));
    // Inside single quotes PowerShell reads two quotes as one literal quote. The path C:\it's
    // becomes 'C:\it''s'; a single quote would end the literal and the rest would be read as code.
    if (is_powershell_quote(*c)) out.append(text.substr(start, pos - start));
  }
  out.push_back('\'');
  return out;
}

std::optional<std::filesystem::path> system_powershell_path() {
  auto system = system_folder();
  if (!system) return std::nullopt;
  return *system / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

Result<ProgramOutput> run_powershell(const std::string& command, std::chrono::milliseconds time_limit) {
  auto program = system_powershell_path();
  if (!program) return Error("The system folder is unknown");
  ProgramOptions options;
  options.capture_errors = true;
  options.creation_flags = 0;
  options.time_limit = time_limit;
  return run_program_capture(*program, {L"-NoProfile", L"-Command", to_wide(command)}, options);
}

UpdateResult<void> verify_checksum(const std::filesystem::path& path, const UpdateInfo& update) {
  auto actual = compute_file_checksum(path);
  if (!actual) return actual.error();
  // Both sides are lowered because the service's digest may use capital hex digits.
  if (to_lower_ascii(*actual) != to_lower_ascii(update.sha256_checksum)) {
    write_stderr_line("[ERROR] [VERIFY] Checksum mismatch: expected=" + update.sha256_checksum + ", actual=" + *actual);
    return UpdateError::checksum(update.sha256_checksum, *actual);
  }
  return {};
}

UpdateResult<void> verify_signature(const std::filesystem::path& path, const UpdateInfo& update) {
  const std::string& type = update.signature_type;
  if (type == "none") return UpdateError::signature("The installer is not signed");
  if (type == "gpg") {
    write_stderr_line("[WARN] [VERIFY] GPG signature verification not yet implemented");
    return UpdateError::signature("GPG signatures cannot be checked; the installer needs an Authenticode signature");
  }
  if (type != "authenticode") {
    write_stderr_line("[WARN] [VERIFY] Unknown signature type: " + type);
    return UpdateError::signature("Unknown signature type: " + type);
  }

  // A path without an exact UTF-8 form is refused, since an approximate conversion could make
  // PowerShell check a different file.
  const auto path_text = to_utf8_strict(path.wstring());
  if (!path_text) return UpdateError::io("Invalid file path", std::errc::invalid_argument);
  const SignatureQuery status =
      query_signature(*path_text, "Status", "Failed to run PowerShell for signature verification");
  if (status.not_started) return *status.not_started;
  if (status.failed || status.output != "Valid")
    return UpdateError::signature("Authenticode signature verification failed");

  // Without a thumbprint in the update, a Valid status is enough, whoever the signer is. With one,
  // a second PowerShell process is started, with its own time limit.
  if (!update.certificate_thumbprint) return {};
  const SignatureQuery thumbprint =
      query_signature(*path_text, "SignerCertificate.Thumbprint", "Failed to run PowerShell for thumbprint extraction");
  if (thumbprint.not_started) return *thumbprint.not_started;
  if (thumbprint.failed || thumbprint.output.empty()) {
    // The service named the certificate it signs with: without a thumbprint
    // to compare, the file is refused.
    write_stderr_line("[WARN] [VERIFY] Could not extract certificate thumbprint");
    return UpdateError::signature("Could not extract certificate thumbprint");
  }
  if (to_lower_ascii(thumbprint.output) != to_lower_ascii(*update.certificate_thumbprint))
    return UpdateError::certificate(*update.certificate_thumbprint, thumbprint.output);
  return {};
}

UpdateResult<void> verify_installer(const std::filesystem::path& path, const UpdateInfo& update) {
  // A wrong digest returns here, before any PowerShell process is started.
  if (auto checked = verify_checksum(path, update); !checked) return checked;
  return verify_signature(path, update);
}

}  // namespace brevora
