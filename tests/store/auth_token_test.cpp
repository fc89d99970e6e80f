// The stored sign-in record: sealed tokens as hex text, created_at kept
// across stores, and rows that no longer open.
#include <gtest/gtest.h>

#include "auth_token.h"
#include "clock.h"
#include "database.h"
#include "encryption.h"
#include "temp_dir.h"
#include "text.h"

namespace brevora {
namespace {

// Every time differs from the others, so two swapped columns would show up in expect_same. The id
// token ends in a three-byte character, which makes its length in bytes differ from its length in
// characters.
AuthToken sample_token() {
  AuthToken token;
  token.id_token = "eyJhbGciOi.id-token.\xE2\x9C\x93";
  token.refresh_token = "refresh-token-value";
  token.email = "user@example.com";
  token.uid = "uid-123";
  token.expires_at = 1735689600;
  token.hardware_id = "11111111-2222";
  token.last_validation_at = 1700000001;
  token.last_refresh_at = 1700000002;
  token.created_at = 1700000000;
  return token;
}

// Compares field by field, so that a failure names the field that differs.
void expect_same(const AuthToken& a, const AuthToken& b) {
  EXPECT_EQ(a.id_token, b.id_token);
  EXPECT_EQ(a.refresh_token, b.refresh_token);
  EXPECT_EQ(a.email, b.email);
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.expires_at, b.expires_at);
  EXPECT_EQ(a.hardware_id, b.hardware_id);
  EXPECT_EQ(a.last_validation_at, b.last_validation_at);
  EXPECT_EQ(a.last_refresh_at, b.last_refresh_at);
  EXPECT_EQ(a.created_at, b.created_at);
}

class AuthTokenStore : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use handle_ without
  // checking it.
  void SetUp() override {
    auto opened = open_database(dir_.path() / L"config.db", {});
    ASSERT_TRUE(opened) << opened.error().full_message();
    handle_ = *opened;
  }

  // A row as the table holds it, read without load_auth_token, so tests can see the sealed text
  // and tell NULL from a value.
  struct RawRow {
    std::string id_token, refresh_token;
    int64_t created_at = 0, updated_at = 0;
    bool validation_null = false, refresh_null = false;
  };
  std::vector<RawRow> raw_rows(Connection& db) {
    std::vector<RawRow> rows;
    auto stmt = db.prepare(
        "SELECT id_token, refresh_token, created_at, updated_at, last_validation_at IS NULL, "
        "last_refresh_at IS NULL FROM auth_tokens");
    // A failed step counts as false and ends the loop like the last row does, so callers check the
    // number of rows before they index.
    while (stmt->step().value_or(false))
      rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_int64(2), stmt->column_int64(3),
                      stmt->column_int64(4) != 0, stmt->column_int64(5) != 0});
    return rows;
  }

  // Writes both token columns exactly as given, without sealing them, to build rows that
  // store_auth_token would not produce. The fixed created_at of 42 is what a later test expects
  // back. An ASSERT in here leaves only this helper, not the calling test.
  void insert_raw(Connection& db, std::string_view id_token, std::string_view refresh_token) {
    auto stmt = db.prepare(
        "INSERT INTO auth_tokens (id_token, refresh_token, email, uid, expires_at, hardware_id, created_at) "
        "VALUES (?, ?, 'e@x.y', 'uid', 5, 'hw', 42)");
    ASSERT_TRUE(stmt->bind_text(1, id_token));
    ASSERT_TRUE(stmt->bind_text(2, refresh_token));
    ASSERT_TRUE(stmt->run());
  }

  // Members are destroyed in reverse order, so the database handle goes before the directory that
  // holds its file.
  TempDir dir_;
  DatabaseHandle handle_;
};

TEST_F(AuthTokenStore, EmptyTableLoadsAsAbsent) {
  auto db = handle_.lock();
  auto loaded = load_auth_token(*db);
  ASSERT_TRUE(loaded) << loaded.error().full_message();
  // Absence is a successful result holding an empty optional; an error would have failed the
  // assertion above.
  EXPECT_FALSE(*loaded);
}

TEST_F(AuthTokenStore, StoredRecordReadsBackWithSealedHexTokens) {
  auto db = handle_.lock();
  const AuthToken token = sample_token();
  // Read before the store, so it is a lower bound for the updated_at written by it.
  const int64_t before = unix_now();
  ASSERT_TRUE(store_auth_token(*db, token));

  auto loaded = load_auth_token(*db);
  ASSERT_TRUE(loaded) << loaded.error().full_message();
  ASSERT_TRUE(*loaded);
  expect_same(**loaded, token);

  auto rows = raw_rows(*db);
  ASSERT_EQ(rows.size(), 1u);
  // Sealing adds 28 bytes and hex doubles the length. The 23-byte id token becomes 2 * (23 + 28) =
  // 102 digits, the 19-byte refresh token 2 * (19 + 28) = 94.
  EXPECT_EQ(rows[0].id_token.size(), 2 * (token.id_token.size() + 28));
  EXPECT_EQ(rows[0].refresh_token.size(), 2 * (token.refresh_token.size() + 28));
  for (const std::string& column : {rows[0].id_token, rows[0].refresh_token})
    EXPECT_EQ(column.find_first_not_of("0123456789abcdef"), std::string::npos) << column;
  EXPECT_EQ(decrypt_with_machine_key(from_hex(rows[0].id_token).value()).value_or(""), token.id_token);
  EXPECT_GE(rows[0].updated_at, before);
}

TEST_F(AuthTokenStore, SecondStoreKeepsTheFirstCreationTime) {
  auto db = handle_.lock();
  AuthToken first = sample_token();
  ASSERT_TRUE(store_auth_token(*db, first));
  // Sets the stamp far back, so that the second store must visibly raise it even when both stores
  // fall in the same second.
  ASSERT_TRUE(db->execute("UPDATE auth_tokens SET updated_at = 1"));

  AuthToken second = sample_token();
  second.id_token = "renewed-id-token";
  // A later creation time that the store has to ignore in favour of the first one, while the new
  // last_refresh_at below is taken over.
  second.created_at = 1800000000;
  second.last_refresh_at = 1800000005;
  ASSERT_TRUE(store_auth_token(*db, second));

  auto rows = raw_rows(*db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GT(rows[0].updated_at, 1);
  auto loaded = load_auth_token(*db);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->id_token, "renewed-id-token");
  EXPECT_EQ((*loaded)->created_at, first.created_at);
  EXPECT_EQ((*loaded)->last_refresh_at, 1800000005);
}

TEST_F(AuthTokenStore, EmptyRefreshTokenAndAbsentTimes) {
  auto db = handle_.lock();
  AuthToken token = sample_token();
  token.refresh_token.clear();
  token.last_validation_at.reset();
  token.last_refresh_at.reset();
  ASSERT_TRUE(store_auth_token(*db, token));

  auto rows = raw_rows(*db);
  ASSERT_EQ(rows.size(), 1u);
  // An empty refresh token is sealed as well, not stored as empty text: 2 * (0 + 28) = 56 digits.
  EXPECT_EQ(rows[0].refresh_token.size(), 56u);
  EXPECT_TRUE(rows[0].validation_null);
  EXPECT_TRUE(rows[0].refresh_null);
  auto loaded = load_auth_token(*db);
  ASSERT_TRUE(loaded && *loaded);
  expect_same(**loaded, token);
}

TEST_F(AuthTokenStore, EmptyRefreshColumnOfOlderDatabasesLoadsAsNone) {
  auto db = handle_.lock();
  auto sealed = encrypt_with_machine_key("legacy-id-token");
  ASSERT_TRUE(sealed);
  // The refresh column is empty text here, not a sealed empty string. Loading must accept both
  // forms as no refresh token.
  insert_raw(*db, to_hex(*sealed), "");
  auto loaded = load_auth_token(*db);
  ASSERT_TRUE(loaded) << loaded.error().full_message();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->id_token, "legacy-id-token");
  EXPECT_EQ((*loaded)->refresh_token, "");
  EXPECT_EQ((*loaded)->created_at, 42);
  EXPECT_FALSE((*loaded)->last_validation_at);
}

TEST_F(AuthTokenStore, UndecodableOrUnopenableTokensAreErrors) {
  auto sealed = encrypt_with_machine_key("id");
  ASSERT_TRUE(sealed);
  const std::string good = to_hex(*sealed);
  struct Case {
    std::string id_token, refresh_token;
    const char* message;
  };
  // An odd digit count, then a non-hex digit. Next, 80 digits that decode to 40 bytes but do not
  // open. The upper-case id token is accepted, so the error moves on to the refresh token "x".
  // Last, 56 zeros decode to 28 bytes, the length of a sealed empty text, and do not open either.
  const Case cases[] = {
      {"abc", "", "Failed to decode encrypted ID token"},
      {"zz" + good, "", "Failed to decode encrypted ID token"},
      {std::string(80, 'a'), "", "Failed to decrypt ID token"},
      {to_upper_ascii(good), "x", "Failed to decode encrypted refresh token"},
      {good, std::string(56, '0'), "Failed to decrypt refresh token"},
  };
  for (const auto& c : cases) {
    auto db = handle_.lock();
    // Each case must be the only row, or the load could pick the row of the case before.
    ASSERT_TRUE(db->execute("DELETE FROM auth_tokens"));
    insert_raw(*db, c.id_token, c.refresh_token);
    auto loaded = load_auth_token(*db);
    ASSERT_FALSE(loaded) << c.message;
    EXPECT_EQ(loaded.error().message(), c.message);
  }
}

TEST_F(AuthTokenStore, RecordThatNoLongerOpensIsReplacedByANewSignIn) {
  auto db = handle_.lock();
  insert_raw(*db, std::string(80, 'a'), "");  // as left by another machine's key
  ASSERT_FALSE(load_auth_token(*db));

  AuthToken token = sample_token();
  // The store has to succeed although the row it replaces cannot be read, or the user could never
  // sign in again.
  auto stored = store_auth_token(*db, token);
  ASSERT_TRUE(stored) << stored.error().full_message();
  auto loaded = load_auth_token(*db);
  ASSERT_TRUE(loaded && *loaded);
  expect_same(**loaded, token);  // the unreadable row's created_at is not carried over
  EXPECT_EQ(raw_rows(*db).size(), 1u);
}

TEST_F(AuthTokenStore, FailedInsertKeepsThePreviousRecord) {
  auto db = handle_.lock();
  const AuthToken token = sample_token();
  ASSERT_TRUE(store_auth_token(*db, token));
  // The trigger makes the insert inside store_auth_token fail. Whatever the store did to the old
  // row before that point must be undone with it. A TEMP trigger belongs to this connection alone.
  ASSERT_TRUE(
      db->execute("CREATE TEMP TRIGGER refuse_token BEFORE INSERT ON auth_tokens "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  AuthToken other = sample_token();
  other.id_token = "other";
  auto status = store_auth_token(*db, other);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().full_message(), "Failed to store auth token: refused");
  auto loaded = load_auth_token(*db);
  ASSERT_TRUE(loaded && *loaded);
  expect_same(**loaded, token);
}

TEST_F(AuthTokenStore, DeleteRemovesTheRecord) {
  auto db = handle_.lock();
  ASSERT_TRUE(store_auth_token(*db, sample_token()));
  ASSERT_TRUE(delete_auth_token(*db));
  auto loaded = load_auth_token(*db);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

// What a late answer about the sign-in it was asked for may write over: the
// same sign-in, also once renewed, and nothing else.
TEST_F(AuthTokenStore, ALateAnswerIsStoredOnlyOverTheSignInItWasAskedFor) {
  const AuthToken asked = sample_token();
  // The variants differ from the asked sign-in in one respect each: a new id token, another uid,
  // both tokens new, or no refresh token.
  AuthToken renewed = asked;
  renewed.id_token = "renewed-id-token";
  AuthToken other_account = asked;
  other_account.uid = "uid-other";
  AuthToken new_sign_in = asked;
  new_sign_in.id_token = "new-id-token";
  new_sign_in.refresh_token = "new-refresh-token";
  AuthToken without_refresh = asked;
  without_refresh.refresh_token.clear();
  AuthToken renewed_without_refresh = without_refresh;
  renewed_without_refresh.id_token = "renewed-id-token";

  // started_from is a reference, so it must name a local that outlives the table; stored is a
  // copy.
  struct Case {
    const char* name;
    std::optional<AuthToken> stored;
    const AuthToken& started_from;
    bool same;
  };
  // The uid has to match in any case. After a renewal the unchanged refresh token still identifies
  // the sign-in. Two empty refresh tokens prove nothing, so in the last case the differing id
  // token decides against it.
  const Case cases[] = {
      {"unchanged", asked, asked, true},
      {"renewed meanwhile", renewed, asked, true},
      {"signed out meanwhile", std::nullopt, asked, false},
      {"another account with the same tokens", other_account, asked, false},
      {"signed in again", new_sign_in, asked, false},
      {"renewed, no refresh token to tell them apart", renewed_without_refresh, without_refresh, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = handle_.lock();
    ASSERT_TRUE(delete_auth_token(*db));
    if (c.stored) {
      ASSERT_TRUE(store_auth_token(*db, *c.stored));
    }

    AuthToken answer = c.started_from;
    answer.last_validation_at = 1900000000;
    // The callback gets the record now in the table and stamps a copy of that one. Returning the
    // answer's own record instead would put the old id token back over a renewed one.
    auto updated = update_same_sign_in(*db, c.started_from, [&](const AuthToken& current) {
      AuthToken stamped = current;
      stamped.last_validation_at = answer.last_validation_at;
      return std::optional<AuthToken>(stamped);
    });
    ASSERT_TRUE(updated) << updated.error().full_message();
    EXPECT_EQ(*updated, c.same);
    auto loaded = load_auth_token(*db);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->has_value(), c.stored.has_value());
    if (c.stored) {
      EXPECT_EQ((*loaded)->id_token, c.stored->id_token) << "the stored sign-in's own tokens stay";
      // A refused update leaves the earlier validation time in place, 1700000001 for these
      // records.
      EXPECT_EQ((*loaded)->last_validation_at,
                c.same ? std::optional<int64_t>(1900000000) : c.stored->last_validation_at);
    }

    // In the matching cases the row now carries a new validation time, so this also shows that the
    // time plays no part in the comparison.
    auto deleted = delete_same_sign_in(*db, c.started_from);
    ASSERT_TRUE(deleted) << deleted.error().full_message();
    EXPECT_EQ(*deleted, c.same);
    auto after = load_auth_token(*db);
    ASSERT_TRUE(after);
    // A record survives only if there was one and it belonged to another sign-in.
    EXPECT_EQ(after->has_value(), c.stored.has_value() && !c.same);
  }
}

}  // namespace
}  // namespace brevora
