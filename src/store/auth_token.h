// The stored sign-in record: one row of auth_tokens, both tokens sealed with
// the machine key and kept as lower-case hexadecimal text.
//
// The account module builds, judges and refreshes the record; this unit only
// stores, loads and deletes it. The functions that take a connection expect
// the caller to hold its database lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "database.h"
#include "result.h"

namespace brevora {

struct AuthToken {
  std::string id_token;
  std::string refresh_token;  // empty: the record has none
  std::string email;
  std::string uid;
  int64_t expires_at = 0;
  std::string hardware_id;
  std::optional<int64_t> last_validation_at;
  std::optional<int64_t> last_refresh_at;
  int64_t created_at = 0;  // first sign-in; kept across later stores
};

// Replaces the stored record, keeping the stored created_at when there is a
// readable record. A stored row that no longer opens (machine key changed,
// database copied from elsewhere) counts as absent, so a new sign-in always
// succeeds. The delete and the insert run in one transaction.
// Errors: "Failed to encrypt ID token", "Failed to encrypt refresh token",
// "Failed to check for existing token", "Failed to clear existing auth tokens",
// "Failed to store auth token".
Status store_auth_token(Connection& db, const AuthToken& token);

// Absent when the table is empty. Errors: "Failed to prepare auth token query",
// "Failed to execute auth token query", "Failed to decode encrypted ID token",
// "Failed to decrypt ID token", "Failed to decode encrypted refresh token",
// "Failed to decrypt refresh token".
Result<std::optional<AuthToken>> load_auth_token(Connection& db);

// Error: "Failed to remove auth token".
Status delete_auth_token(Connection& db);

// ---- After a request ----------------------------------------------------------
//
// A request about the sign-in may take long enough for the user to sign out,
// or in to another account, before its answer comes. What it learned is
// stored only over the very sign-in it was asked for; anything else there
// now is left as it is, and the answer is dropped.

// `stored` is still the sign-in `started_from`: the same user, with the same
// ID token or the same (non-empty) refresh token. A record renewed meanwhile
// is still that sign-in; a sign-out, or a new sign-in, is not.
bool is_same_sign_in(const AuthToken& stored, const AuthToken& started_from);

// The record to store in place of `stored`, or nothing to leave it as it is.
using SignInUpdate = std::function<std::optional<AuthToken>(const AuthToken& stored)>;

// With the stored record still the sign-in `started_from`, stores what
// `update` makes of it (nothing, when it gives nothing) and gives true.
// Another sign-in, or none, is left alone: false. Errors: those of
// load_auth_token and store_auth_token.
Result<bool> update_same_sign_in(Connection& db, const AuthToken& started_from, const SignInUpdate& update);
// The same for ending that sign-in: true when it was deleted. Errors: those
// of load_auth_token and delete_auth_token.
Result<bool> delete_same_sign_in(Connection& db, const AuthToken& started_from);

// The same, each taking the database lock for its one step only, for
// callers that must not hold it across what they do next (a network
// request). A record that cannot be read counts as absent; a failed delete
// leaves the record for the next check.
std::optional<AuthToken> load_stored_auth_token();
void delete_stored_auth_token();

}  // namespace brevora
