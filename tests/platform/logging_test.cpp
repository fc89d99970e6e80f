/*
 * Runs sample messages through mask_secrets and compares or searches what comes back, then takes
 * the debug log from its switched-off state to written lines on disk. The masking tests work on
 * strings alone and can run in any order. The log test relies on one file in the config folder and
 * on the process-wide debug flag, so it removes the file, checks that nothing is created, and then
 * calls enable_debug_log. It reads the file back and splits it by the line format, which also
 * shows that masking applies to written lines.
 */
#include "logging.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "database.h"

namespace brevora {
namespace {

// Real-looking credentials: a three-part base64url ID token and a long
// refresh token with dashes and underscores.
const std::string kIdToken =
    "eyJhbGciOiJSUzI1NiIsImtpZCI6IjFlOWdkazcifQ."
    "eyJpc3MiOiJodHRwczovL3NlY3VyZXRva2VuIiwidXNlcl9pZCI6IlFyN3RZOXBMbTJ4S3c0VmI4TmMxWmQzRmc1SGoifQ."
    "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c-Q0zX9p_LM2AbC";
const std::string kRefreshToken = "AMf-vBwH3tZb9x_Qm2kLpN8rT4vY6cE1aS0dF7gJ-hK5lZ3xC9vB2nM4qW8eR6tY1uI0oP_aSdFgHjKlZx";
const std::string kUid = "Qr7tY9pLm2xKw4Vb8Nc1Zd3Fg5Hj";  // 28 letters and digits

struct MaskCase {
  std::string message;
  std::string expected;
};

TEST(MaskSecrets, KnownForms) {
  // The expected texts fix how much stays readable: an address keeps two letters before the @, and
  // a long run of letters keeps its first eight, so 28 q's become "qqqqqqqq...". Values under a
  // credential name are replaced whole, even when a quoted value contains spaces.
  const MaskCase cases[] = {
      {"user john.doe@example.com signed in", "user jo***@example.com signed in"},
      {"uid: " + std::string("abcdefgh") + std::string(22, 'z'), "uid: abcdefgh..."},
      {"id " + std::string("abcdefgh") + std::string(22, 'z') + " done", "id abcdefgh... done"},
      {"a word of " + std::string(28, 'q'), "a word of qqqqqqqq..."},
      {R"({"refreshToken": ")" + std::string(30, 'r') + R"(", "x": 1})", R"({"refreshToken": "***", "x": 1})"},
      {R"({"idToken":")" + std::string("abc def ghi jkl mno") + R"("})", R"({"idToken":"***"})"},
      {"token=" + std::string("abcdefghijkl"), "token=***"},
      {"API_KEY: " + std::string(24, 'K'), "API_KEY: ***"},
      {"nothing secret here", "nothing secret here"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.message), c.expected) << c.message;
}

TEST(MaskSecrets, NoCredentialSurvivesInAnyPiece) {
  const std::string messages[] = {
      "[OK] signed in with token " + kIdToken,
      "Bearer " + kIdToken,
      R"({"idToken":")" + kIdToken + R"(","refreshToken":")" + kRefreshToken + R"("})",
      "refresh_token=" + kRefreshToken + "&grant_type=refresh_token",
      "stored " + kRefreshToken,
      "user uid=" + kUid + " email jane@example.org",
      "already ***@masked.com but also bob@example.net",
  };
  // Any 8-character piece of a credential is too much.
  auto leaks = [](const std::string& masked, const std::string& secret, size_t keep) {
    // Adding on the left keeps the unsigned arithmetic from wrapping when the secret is shorter
    // than the piece. With keep at 9, an eight-character prefix that the masking leaves readable
    // does not count as a leak.
    for (size_t i = 0; i + keep <= secret.size(); ++i)
      if (masked.find(secret.substr(i, keep)) != std::string::npos) return true;
    return false;
  };
  for (const auto& message : messages) {
    std::string masked = mask_secrets(message);
    // The ID token is checked at its head and its tail separately, so masking that stopped at a
    // dot or a dash would still be caught.
    for (const std::string& part : {kIdToken.substr(0, 40), kIdToken.substr(kIdToken.size() - 40), kRefreshToken})
      EXPECT_FALSE(leaks(masked, part, 9)) << masked;
    EXPECT_EQ(masked.find(kUid), std::string::npos) << masked;
    EXPECT_EQ(masked.find("jane@"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("bob@"), std::string::npos) << masked;
  }
}

TEST(MaskSecrets, MultiByteTextIsKeptWhole) {
  // One two-byte and one four-byte UTF-8 character must come through unsplit, and a five-letter
  // value after "token:" is too short to be masked.
  std::string message = "caf\xC3\xA9 \xF0\x9F\x98\x80 token: short";
  EXPECT_EQ(mask_secrets(message), message);
}

TEST(MaskSecrets, LongMessagesAreCutNotCrashed) {
  std::string message(100000, 'a');
  std::string masked = mask_secrets(message);
  EXPECT_LT(masked.size(), 2100u);
}

std::filesystem::path log_path() { return get_project_dirs()->config_dir / L"debug.log"; }

std::string read_log() {
  // Binary mode keeps carriage returns visible; text mode would turn CR LF into LF and hide them
  // from the check below. A file that cannot be opened yields an empty string.
  std::ifstream file(log_path(), std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The debug flag is process-wide and never cleared, so the "off" case runs first.
TEST(DebugLog, WritesOnlyWhenEnabledInTheLineFormat) {
  // A log left by an earlier run would make the check for a missing file fail.
  std::filesystem::remove(log_path());
  ASSERT_TRUE(get_database_path());
  write_debug_log("before the switch");
  log_debug("before the switch");
  EXPECT_FALSE(std::filesystem::exists(log_path()));

  enable_debug_log();
  log_debug("[STARTUP] hello jane@example.org");
  write_debug_log("[OK] second " + kIdToken);
  std::string text = read_log();
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::regex line(R"(\[\+\d+\.\d{3}s\] \[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] (.*)\n)");
  auto begin = std::sregex_iterator(text.begin(), text.end(), line);
  std::vector<std::string> messages;
  // Group 1 is the message after the two timestamps. Text that does not fit the format is skipped
  // by the iterator, so a malformed line shows up as a missing entry in the comparison.
  for (auto it = begin; it != std::sregex_iterator(); ++it) messages.push_back((*it)[1]);
  EXPECT_EQ(messages, (std::vector<std::string>{"[STARTUP] hello ja***@example.org", "[OK] second ***"}));
}

TEST(LogPrefix, HasThreeDecimals) { EXPECT_TRUE(std::regex_match(log_prefix(), std::regex(R"(\[\+\d+\.\d{3}s\])"))); }

}  // namespace
}  // namespace brevora
