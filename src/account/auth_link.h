// The brev://auth deep link that ends a browser sign-in: its two forms, read
// from outside input (a web page chooses the link), so this unit includes no
// Windows header and builds on its own for fuzzing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace brevora {

// The parts of an absolute URL that a deep link uses, read by the WHATWG URL
// rules for a non-special scheme: the scheme lower-cased, the host exactly
// as written (absent when the URL has no authority) and the query decoded as
// application/x-www-form-urlencoded pairs in their order.
struct LinkParts {
  std::string scheme;
  std::optional<std::string> host;
  std::vector<std::pair<std::string, std::string>> query;
};

// Error: the URL parser's own description ("relative URL without a base",
// "invalid port number", "invalid domain character").
Result<LinkParts> parse_link(std::string_view url);

// The scheme and host checks of both readers. Errors: "Failed to parse auth
// URL" (the parser's error as cause), "Invalid URL scheme: expected brev://",
// "Invalid URL host: expected 'auth'".
Result<LinkParts> parse_auth_link(std::string_view url);

// The value of the first pair with exactly this key.
std::optional<std::string> first_query_value(const LinkParts& parts, std::string_view key);

// One line per pair, in order, for the standard error stream: "  - key:
// value", except that the two token keys show only "(length: n)", because
// even the head of a token is part of a credential.
std::vector<std::string> describe_link_pairs(const LinkParts& parts);

// The sign-in form without its printing: (ID token, refresh token, empty
// when the link has none). Error also "Missing 'token' parameter in auth URL".
Result<std::pair<std::string, std::string>> read_auth_tokens(const LinkParts& parts);

// (error code, error message) of a brev://auth error link; none for
// anything else. Never fails.
std::optional<std::pair<std::string, std::string>> parse_auth_error_url(std::string_view url);

// Whether `text` begins with the program's own scheme, "brev://", in any
// letter case: URL schemes are compared case-insensitively.
bool has_deep_link_scheme(std::string_view text);

// The link as it may be printed: without its query and fragment, which can
// carry sign-in tokens, and "?..." in their place.
std::string link_without_query(std::string_view link);

// application/x-www-form-urlencoded decoding: '+' is a space, percent
// escapes are decoded, invalid UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view text);

}  // namespace brevora
