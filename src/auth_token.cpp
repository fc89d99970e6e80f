/*
 * Storing and deleting return an error, loading reports no token, and none of them uses the
 * connection.
 */
#include "auth_token.h"

namespace brevora {
Status store_auth_token(Connection&, const AuthToken&) { return Error("Not implemented yet"); }
Result<std::optional<AuthToken>> load_auth_token(Connection&) { return std::optional<AuthToken>(); }
Status delete_auth_token(Connection&) { return Error("Not implemented yet"); }
}  // namespace brevora
