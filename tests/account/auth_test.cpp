// The account code's pure rules: expiry texts, the expiry and 30-day tests at
// their boundaries, the deep link's two forms, the readers of the maker
// API's answers, which refresh failures end a session, the usage-event body,
// the sign-in page address and the private hand-over files.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <fstream>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account_hooks.h"
#include "auth.h"
#include "auth_api.h"
#include "auth_link.h"
#include "browser_sign_in.h"
#include "capture_stderr.h"
#include "deep_link.h"
#include "temp_dir.h"
#include "text.h"
#include "usage_events.h"

using namespace brevora;
using nlohmann::json;

namespace {

// Most tests here run a table of inputs against expected results, so a new case is usually one
// more row. Tests that depend on the time use FixedClock, which points the account hooks at g_now
// and puts the old hooks back afterwards. Link tests parse the address first and then read its
// parameters, or call the function that does both. The hand-over tests work on real files in a
// temporary folder, and the last one reads the file's Windows access list back.
int64_t g_now = 0;
int64_t test_now() { return g_now; }

class FixedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from the saved hooks so that only the clock changes; an empty set would drop the
    // others too.
    AccountHooks fixed = saved_;
    fixed.now = test_now;
    set_account_hooks(std::move(fixed));
  }
  void TearDown() override { set_account_hooks(saved_); }

 private:
  // Initialised when the fixture is built, before SetUp replaces anything, so TearDown restores
  // what the test found. The hooks are shared by the process, and a fixed clock left behind would
  // reach later tests.
  const AccountHooks saved_ = account_hooks();
};

// ---- Expiry texts --------------------------------------------------------------

TEST(ParseExpiresAt, AcceptsBothFormsAndAppliesOffsets) {
  // The first seven rows name the same instant. 02:00 less the +02:00 offset is midnight UTC, and
  // so is 19:30 plus four and a half hours. A fraction of a second is cut off, not rounded: .999
  // still gives 1735689600.
  const struct {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"2025-01-01T00:00:00Z", 1735689600},      {"2025-01-01T02:00:00+02:00", 1735689600},
      {"2024-12-31T19:30:00-04:30", 1735689600}, {"2025-01-01T00:00:00.999Z", 1735689600},
      {"2025-01-01t00:00:00z", 1735689600},      {"2025-01-01 00:00:00Z", 1735689600},
      {"2025-1-1T00:00:00Z", 1735689600},  // only the looser second form takes this
      {"2024-02-29T12:00:00Z", 1709208000},      {"1970-01-01T00:00:00Z", 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_expires_at(c.text);
    // The text after << is evaluated only when the check fails, so error() is never asked of a
    // successful result.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().full_message();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ParseExpiresAt, RefusesTextsNeitherFormTakes) {
  // Each text breaks a rule: no offset, no time, a day or hour that does not exist, an offset of a
  // whole day, or trailing text. "2025-1-1 00:00:00Z" is refused although a space and short
  // numbers are each accepted above, because no single form allows both.
  for (const char* text : {"2025-01-01T00:00:00", "2025-01-01", "", "2025-02-30T00:00:00Z", "2025-01-01T24:00:00Z",
                           "2025-01-01T00:00:00+24:00", "2025-1-1 00:00:00Z", "2025-01-01T00:00:00Zjunk", "tomorrow"}) {
    auto parsed = parse_expires_at(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), "Failed to parse expires_at timestamp") << text;
    // The message is the same for every refusal; the underlying reason is kept as the cause.
    EXPECT_NE(parsed.error().cause(), nullptr) << text;
  }
}

// ---- The record's rules at their boundaries -------------------------------------

TEST_F(FixedClock, ExpiryAndSessionBoundaries) {
  g_now = 1'800'000'000;
  // The expiry second itself already counts as expired, so a token is good only while its expiry
  // lies in the future.
  EXPECT_TRUE(is_expired(g_now));
  EXPECT_FALSE(is_expired(g_now + 1));
  EXPECT_TRUE(is_expired(g_now - 1));

  // 30 days are 30 * 86,400 = 2,592,000 seconds. Unlike the expiry, this limit is exclusive: a
  // session exactly that old still holds, and one second more ends it.
  EXPECT_FALSE(is_session_expired(g_now - 2'592'000));
  EXPECT_TRUE(is_session_expired(g_now - 2'592'001));
  EXPECT_FALSE(is_session_expired(g_now + 5'000'000));  // a creation time in the future never expires
}

TEST_F(FixedClock, ConstructorsTakeTheExpiryFromTheUserAndNowAsCreation) {
  g_now = 1'735'000'000;
  // Set by position: uid, no email, not verified, expiry text, no request id.
  FirebaseUserInfo user{"uid-1", std::nullopt, false, "2025-01-01T00:00:00Z", std::nullopt};
  auto token = auth_token_from_user_info("id-token", user, "hw-1");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->id_token, "id-token");
  EXPECT_EQ(token->refresh_token, "");
  // The record keeps a missing email as empty text; the "(no email)" placeholder comes from a
  // separate function and is not stored.
  EXPECT_EQ(token->email, "");
  EXPECT_EQ(token->uid, "uid-1");
  EXPECT_EQ(token->hardware_id, "hw-1");
  EXPECT_EQ(token->expires_at, 1735689600);
  // Creation is the clock's time, here 689,600 seconds before the expiry, and is not worked out
  // from the expiry text.
  EXPECT_EQ(token->created_at, g_now);
  EXPECT_FALSE(token->last_validation_at);
  EXPECT_FALSE(token->last_refresh_at);
  EXPECT_EQ(email_or_placeholder(user), "(no email)");

  auto with_refresh = auth_token_from_user_info_with_refresh("id-token", "rt", user, "hw-1");
  ASSERT_TRUE(with_refresh);
  EXPECT_EQ(with_refresh->refresh_token, "rt");

  // The same time without its Z, which neither form takes. The parser's message must come through
  // unchanged, and no half-filled token may be returned.
  user.expires_at = "2025-01-01T00:00:00";
  auto refused = auth_token_from_user_info("id-token", user, "hw-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to parse expires_at timestamp");
}

// ---- Deep link ------------------------------------------------------------------

struct TokenLinkCase {
  const char* link;
  const char* id_token;
  const char* refresh_token;
};

TEST(DeepLink, SignInFormGivesTheFirstValues) {
  // The first of two equal keys wins, and an empty token counts as present. Values are
  // form-decoded: %2B becomes a plus, a plus becomes a space, and the lone byte %FF becomes the
  // replacement character EF BF BD. Blanks around the link and a tab inside it are dropped, and
  // user name, port, trailing slash and fragment do not disturb the result.
  const TokenLinkCase cases[] = {
      {"brev://auth?token=abc&refresh_token=def", "abc", "def"},
      {"brev://auth?token=abc", "abc", ""},
      {"brev://auth?token=first&token=second", "first", ""},
      {"brev://auth?token=&refresh_token=x", "", "x"},
      {"BREV://auth?token=abc", "abc", ""},
      {"brev://auth/?token=a%2Bb+c&&refresh_token=%E2%82%AC", "a+b c", "\xE2\x82\xAC"},
      {"brev://auth?token=%FF", "\xEF\xBF\xBD", ""},
      {"  brev://auth?to\tken=abc#fragment=1\n", "abc", ""},
      {"brev://user:pw@auth:123?token=t", "t", ""},
  };
  for (const auto& c : cases) {
    auto parts = parse_auth_link(c.link);
    ASSERT_TRUE(parts) << c.link << ": " << parts.error().full_message();
    auto tokens = read_auth_tokens(*parts);
    ASSERT_TRUE(tokens) << c.link;
    EXPECT_EQ(tokens->first, c.id_token) << c.link;
    EXPECT_EQ(tokens->second, c.refresh_token) << c.link;
  }
}

TEST(DeepLink, RefusalsNameTheirReason) {
  // The rows go from texts that are no address, through a wrong scheme and a wrong host, to a
  // missing parameter. 99999 is above the highest port, 65535. The host is compared with its case,
  // so AUTH is refused although BREV passes as a scheme, and brev:auth has no host because the two
  // slashes are absent.
  const struct {
    const char* link;
    const char* message;
  } cases[] = {
      {"not a url", "Failed to parse auth URL"},
      {"", "Failed to parse auth URL"},
      {"brev://au th?token=x", "Failed to parse auth URL"},
      {"brev://auth:99999?token=x", "Failed to parse auth URL"},
      {"file://auth?token=x", "Invalid URL scheme: expected brev://"},
      {"https://auth?token=x", "Invalid URL scheme: expected brev://"},
      {"brev://login?token=x", "Invalid URL host: expected 'auth'"},
      {"brev://AUTH?token=x", "Invalid URL host: expected 'auth'"},
      {"brev:auth?token=x", "Invalid URL host: expected 'auth'"},
      {"brev://?token=x", "Invalid URL host: expected 'auth'"},
      {"brev://auth?refresh_token=x", "Missing 'token' parameter in auth URL"},
  };
  for (const auto& c : cases) {
    auto parts = parse_auth_link(c.link);
    // A link that parses must then fail in read_auth_tokens, whose error() is valid only for that
    // reason. A link that both steps accept does not belong in this table.
    const Error error = parts ? read_auth_tokens(*parts).error() : parts.error();
    EXPECT_EQ(error.message(), c.message) << c.link;
  }
}

TEST(DeepLink, PrintedLinesShowOnlyTokenLengths) {
  // Has to exist before the call, since it collects what is printed while it is in place.
  CaptureStderr captured;
  auto tokens = parse_auth_url("brev://auth?state=s1&token=eyJhbGciOi.secret-part&refresh_token=%E2%82%ACrt");
  const std::string printed = captured.text();
  ASSERT_TRUE(tokens);
  // The lengths count decoded bytes. %E2%82%AC is one euro sign of three bytes, so with "rt" the
  // refresh token has 5, not the 11 characters in the link. Parameters that are not tokens, such
  // as state, are printed in full.
  EXPECT_EQ(printed,
            "  - state: s1\n"
            "  - token: (length: 22)\n"
            "  - refresh_token: (length: 5)\n");
  EXPECT_THAT(printed, ::testing::Not(::testing::HasSubstr("eyJ")));
}

TEST(DeepLink, SchemeIsCaseBlindAndRefusedLinksPrintWithoutQuery) {
  for (const char* ours : {"brev://auth?token=t", "BREV://auth", "Brev://x"})
    EXPECT_TRUE(has_deep_link_scheme(ours)) << ours;
  for (const char* other : {"brevx://auth", "brev:/auth", "brev:", "", " brev://auth", "https://x/?a=brev://"})
    EXPECT_FALSE(has_deep_link_scheme(other)) << other;
  // The text is cut at the first ? or # and "?..." is put in its place, so a token in the fragment
  // is hidden as well. Text with neither mark is shown unchanged.
  const std::pair<const char*, const char*> printed[] = {
      {"brevx://auth?token=secret", "brevx://auth?..."},
      {"https://example.com/p#token=secret", "https://example.com/p?..."},
      {"--debug=1", "--debug=1"},
  };
  for (const auto& [link, shown] : printed) EXPECT_EQ(link_without_query(link), shown) << link;
}

TEST(DeepLink, ErrorFormComesFirstAndNeverFails) {
  // The pair is code and message; a link without a message gets the default one.
  EXPECT_EQ(parse_auth_error_url("brev://auth?error_code=access_denied"),
            std::make_optional(std::make_pair(std::string("access_denied"), std::string("Authentication failed"))));
  EXPECT_EQ(parse_auth_error_url("brev://auth?error_code=x&error_message=Access+denied%21"),
            std::make_optional(std::make_pair(std::string("x"), std::string("Access denied!"))));
  // An empty code still makes it an error link: the parameter's presence decides, not its value.
  EXPECT_EQ(parse_auth_error_url("brev://auth?error_code="),
            std::make_optional(std::make_pair(std::string(), std::string("Authentication failed"))));
  // A link with both a token and an error code counts as an error.
  EXPECT_TRUE(parse_auth_error_url("brev://auth?token=t&error_code=e"));
  // An empty result means only "not an error link". It covers a normal sign-in link, a wrong host
  // or scheme and plain junk, so callers must still check the link themselves.
  for (const char* other : {"brev://auth?token=t", "brev://login?error_code=x", "file://auth?error_code=x", "junk"})
    EXPECT_FALSE(parse_auth_error_url(other)) << other;
}

// ---- Maker API answers ------------------------------------------------------------

TEST(MakerApiAnswers, UnauthorizedVerdicts) {
  using Kind = TokenValidation::Kind;
  // The code inside details goes before the outer one: the first row is Revoked although its outer
  // code is X. The outer code is used when details has none. Codes are compared with their case,
  // so token_revoked is unknown. An unknown code gives "message (code)"; with no code, or a body
  // that is not JSON, the whole body is quoted.
  const struct {
    const char* body;
    Kind kind;
    const char* message;
  } cases[] = {
      {R"({"code":"X","details":{"code":"TOKEN_REVOKED"}})", Kind::Revoked, ""},
      {R"({"code":"TOKEN_EXPIRED","details":{}})", Kind::Expired, ""},
      {R"({"details":{"code":"INVALID_TOKEN"}})", Kind::Invalid, ""},
      {R"({"code":"USER_DISABLED"})", Kind::UserDisabled, ""},
      {R"({"code":"token_revoked"})", Kind::ApiError, "Unknown error (token_revoked)"},
      {R"({"code":"OTHER","message":"Nope"})", Kind::ApiError, "Nope (OTHER)"},
      {R"({"message":"no code"})", Kind::ApiError, R"(Unauthorized: {"message":"no code"})"},
      {"denied", Kind::ApiError, "Unauthorized: denied"},
  };
  for (const auto& c : cases) {
    const TokenValidation verdict = classify_unauthorized_answer(c.body);
    EXPECT_EQ(verdict.kind, c.kind) << c.body;
    EXPECT_EQ(verdict.message, c.message) << c.body;
  }
}

TEST(MakerApiAnswers, UserRecordIsReadStrictly) {
  // Duplicates are checked before the record is read, because the parsed object holds just one
  // value per key and can no longer show that uid came twice. The return type is spelled out since
  // the branches return different types.
  auto read = [](const char* text) -> Result<FirebaseUserInfo> {
    auto parsed = parse_json_strict(text);
    if (!parsed) return parsed.error();
    if (parsed->member_has_duplicate("data")) return Error("duplicate");
    return read_firebase_user_info(parsed->value["data"]);
  };
  auto full = read(R"({"data":{"uid":"u","email":"e@x.io","email_verified":true,"expires_at":"t","request_id":"r"}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->email, std::optional<std::string>("e@x.io"));
  EXPECT_TRUE(full->email_verified);

  // A null email counts as absent, a missing email_verified as false, and unknown keys are
  // ignored.
  auto minimal = read(R"({"data":{"uid":"u","email":null,"expires_at":"t","extra":1}})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->email);
  EXPECT_FALSE(minimal->email_verified);

  // uid and expires_at are required, and a value of the wrong type is refused, not converted: the
  // number 1 is no uid and "yes" is no truth value.
  for (const char* refused :
       {R"({"data":{"expires_at":"t"}})", R"({"data":{"uid":"u"}})", R"({"data":{"uid":1,"expires_at":"t"}})",
        R"({"data":{"uid":"u","expires_at":"t","email_verified":"yes"}})",
        R"({"data":{"uid":"u","uid":"v","expires_at":"t"}})"})
    EXPECT_FALSE(read(refused)) << refused;
}

TEST(MakerApiAnswers, RegistrationRecordNeedsItsThreeTexts) {
  // The registration token is the one field that may be null; it is then read as empty text. The
  // other three must be there and must be strings, as the two refusals below show for a missing
  // and a numeric last_seen.
  auto ok = read_device_registration(
      json::parse(R"({"device_id":"d","registered_at":"r","last_seen":"l","registration_token":null,"other":true})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->device_id, "d");
  EXPECT_EQ(ok->registration_token, "");
  EXPECT_FALSE(read_device_registration(json::parse(R"({"device_id":"d","registered_at":"r"})")));
  EXPECT_FALSE(read_device_registration(json::parse(R"({"device_id":"d","registered_at":"r","last_seen":5})")));
}

TEST(MakerApiAnswers, LoggedAnswersHideTokens) {
  // The tokens sit at different depths, one inside a list, and their keys use both camel case and
  // underscores, so hiding only the top level or one spelling would fail.
  const json shown = with_tokens_hidden(json::parse(
      R"({"data":{"refreshToken":"secret1","id_token":"secret2","list":[{"access_token":"secret3"}],"user":"kept"}})"));
  const std::string text = shown.dump();
  for (const char* secret : {"secret1", "secret2", "secret3"})
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(secret)));
  EXPECT_THAT(text, ::testing::HasSubstr("kept"));
}

// ---- Which refresh failures end the session -----------------------------------------

TEST(RefreshFailures, OnlyRefusalsEndTheSession) {
  using enum RefreshFailure;
  // The kind is read from the message text, so rewording one of these messages where it is
  // produced can change whether a user is signed out. INVALID_GRANT_TYPE must stay Undecided
  // although it begins like a refused grant, and so must a 503 answer, which says nothing about
  // the token.
  const struct {
    const char* message;
    RefreshFailure kind;
  } cases[] = {
      {"Failed to send token refresh request", NetworkTrouble},
      {"Failed to read refresh response body", NetworkTrouble},
      {"Failed to send validation request", NetworkTrouble},
      {"Token refresh failed with status 503 Service Unavailable: busy", Undecided},
      {"Token refresh failed: INTERNAL (status: INTERNAL) (INTERNAL)", Undecided},
      {"Token refresh failed: INVALID_GRANT_TYPE (status: INVALID_ARGUMENT) (INVALID_GRANT_TYPE)", Undecided},
      {"Token refresh failed: QUOTA_EXCEEDED (status: RESOURCE_EXHAUSTED) (QUOTA_EXCEEDED)", Undecided},
      {"Firebase API key not configured", Undecided},
      {"Refresh token is invalid or expired. User must re-authenticate.", TokenRejected},
      {"Refresh token is invalid or revoked. User must re-authenticate.", TokenRejected},
      {"Refresh token is invalid or corrupted (USER_NOT_FOUND). User must re-authenticate.", TokenRejected},
      {"USER_DISABLED: User account is disabled. Please contact support.", AccountDisabled},
      {"Token validation failed: Token refused (code: TOKEN_EXPIRED)", TokenRejected},
  };
  for (const auto& c : cases) {
    // The three functions must agree: only NetworkTrouble counts as network trouble, only
    // TokenRejected and AccountDisabled end the session, and Undecided does neither.
    EXPECT_EQ(classify_refresh_failure(Error(c.message)), c.kind) << c.message;
    EXPECT_EQ(is_network_trouble(Error(c.message)), c.kind == NetworkTrouble) << c.message;
    EXPECT_EQ(refresh_error_ends_session(Error(c.message)), c.kind == TokenRejected || c.kind == AccountDisabled)
        << c.message;
  }
  // Only the outermost message counts.
  EXPECT_FALSE(refresh_error_ends_session(Error("Token refresh failed", Error("TOKEN_EXPIRED"))));
}

// ---- Usage events and the sign-in page ----------------------------------------------

TEST(UsageEvents, BodyKeysInByteOrder) {
  // The JSON library sorts object keys, which gives this order. Without metadata the key is left
  // out, not sent as null.
  EXPECT_EQ(usage_event_body("sign_in", std::nullopt).dump(),
            R"({"appId":"Brevora","eventType":"sign_in","version":"1.0.72"})");
  EXPECT_EQ(usage_event_body("shutdown", json{{"uptime_seconds", 12.5}}).dump(),
            R"({"appId":"Brevora","eventType":"shutdown","metadata":{"uptime_seconds":12.5},"version":"1.0.72"})");
}

TEST(SignInPage, AddressIsFormEncodedInItsOrder) {
  // The space becomes a plus and the & becomes %26, so a hardware id cannot split into further
  // parameters. The redirect address is encoded whole for the same reason.
  EXPECT_EQ(sign_in_page_url("AB-12 c&d", "1.0.72"),
            std::string(kMakerWebBase) +
                "/auth?app=Brevora&hardware_id=AB-12+c%26d&version=1.0.72&redirect_uri=brev%3A%2F%2Fauth");
}

// ---- Hand-over files ------------------------------------------------------------------

TEST(HandoverFiles, TakenFileIsGoneAndUnreadableTextIsDropped) {
  TempDir dir;
  const auto path = dir / L"brevora_deep_link.txt";
  ASSERT_TRUE(write_private_file(path, "brev://auth?token=t"));
  EXPECT_EQ(take_handover_file(path), std::optional<std::string>("brev://auth?token=t"));
  EXPECT_FALSE(std::filesystem::exists(path));
  // Taking a file also removes it, so a second take finds nothing and a link cannot be used twice.
  EXPECT_FALSE(take_handover_file(path));

  { std::ofstream(path, std::ios::binary) << "\xFF\xFE"; }
  // These two bytes are not valid UTF-8. The text is dropped, but the file is removed all the
  // same, or every later poll would meet it again.
  EXPECT_FALSE(take_handover_file(path));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(HandoverFiles, WrittenFileGrantsOnlyTheCurrentUser) {
  TempDir dir;
  const auto path = dir / L"brevora_auth_error.txt";
  { std::ofstream(path, std::ios::binary) << "old content that is longer"; }
  ASSERT_TRUE(write_private_file(path, "new"));
  std::ifstream file(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(file)), {});
  // The old file was longer on purpose: writing over it without truncation would leave "new
  // content that is longer".
  EXPECT_EQ(content, "new");

  // Windows keeps the one rule written; Wine reports rules made from the
  // file's Unix mode (the user and SYSTEM). Either way nobody else may read.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // dacl points into the memory of descriptor, so only descriptor is freed, and not before the
  // loop is done with the list.
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &descriptor),
            ERROR_SUCCESS);
  // A null access list would let everyone in, which is the opposite of an empty one.
  ASSERT_NE(dacl, nullptr);

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  // Called without a buffer only to learn the size needed; it is expected to fail, so its result
  // is not checked.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> buffer(size);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  CloseHandle(token);
  // Points into buffer, which must therefore outlive the loop. The token handle is no longer
  // needed and is already closed.
  const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;

  bool user_allowed = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    // Only entries that allow access can let another account in, so other kinds are skipped.
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // The SID is stored inside the entry itself, beginning at SidStart, so the address of that
    // field is the SID.
    const PSID sid = reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    wchar_t* text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(sid, &text));
    // Copied first, because the text belongs to Windows and is freed on the next line.
    const std::wstring name = text;
    LocalFree(text);
    if (EqualSid(sid, user)) {
      user_allowed = true;
      continue;
    }
    EXPECT_EQ(name, L"S-1-5-18") << "another account may open the file";  // SYSTEM
  }
  // An empty list would pass the loop without a complaint, so the user's own entry has to be seen
  // as well.
  EXPECT_TRUE(user_allowed);
  LocalFree(descriptor);
}

}  // namespace
