/*
 * Turns the text of a sign-in link into checked parts, then into tokens or an error pair.
 * parse_link cleans the input and takes off scheme, fragment, authority and query in that order;
 * parse_auth_link adds the scheme and host checks, and the readers look up keys in the decoded
 * pairs. Nothing here keeps state between calls. The scheme test and the shortening for print work
 * on the raw text, without the parser.
 */
#include "auth_link.h"

#include "text.h"

namespace brevora {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The URL parser first drops leading and trailing C0 controls and spaces,
// and every tab and line break inside.
std::string clean_input(std::string_view url) {
  size_t begin = 0;
  size_t end = url.size();
  while (begin < end && static_cast<unsigned char>(url[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(url[end - 1]) <= 0x20) --end;
  std::string cleaned;
  cleaned.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    const char c = url[i];
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return cleaned;
}

// Forbidden in an opaque host by the URL rules.
bool is_forbidden_host_char(char c) {
  // '%' is not in the set, so an escaped host passes but stays undecoded: "%61uth" does not equal
  // "auth" in parse_auth_link.
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// On success the optional is always filled, if only with an empty string, so an absent host in
// LinkParts means that the URL had no "//" part. The port is checked and then dropped.
Result<std::optional<std::string>> parse_authority(std::string_view authority) {
  // Credentials before the last '@' are allowed by the URL rules; a link has
  // no use for them.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // Brackets come first because the address inside them contains colons, which would otherwise be
  // taken for the port separator.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Error("invalid IPv6 address");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty()) {
      if (port.front() != ':') return Error("invalid domain character");
      port.remove_prefix(1);
    }
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    // At most five digits keep the value at 99999 or less, so it cannot overflow before the range
    // check: "123456" is refused here, "70000" there.
    if (port.size() > 5) return Error("invalid port number");
    unsigned value = 0;
    for (char c : port) {
      if (!is_ascii_digit(c)) return Error("invalid port number");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return Error("invalid port number");
  }
  // An empty authority is accepted as an empty host, but ":" and ":80" are refused.
  if (host.empty() && (!port.empty() || authority.find(':') != std::string_view::npos)) return Error("empty host");
  if (!(host.size() >= 2 && host.front() == '[')) {
    for (char c : host)
      if (is_forbidden_host_char(c)) return Error("invalid domain character");
  }
  return std::optional<std::string>(std::string(host));
}

// Pieces are split before they are decoded, so an escaped "%26" or "%3D" stays inside its value.
// Empty pieces are skipped and a key without '=' gets an empty value: "a=1&&b" gives ("a", "1")
// and ("b", "").
std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      pairs.emplace_back(form_decode(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

}  // namespace

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      // An incomplete or non-hex escape is kept as written: "%4" and "%zz" come out unchanged.
      bytes.push_back(c);
    }
  }
  // Checked only once everything is decoded, because one character may span several escapes:
  // "%C3%A9" is two bytes of a single letter.
  return sanitize_utf8(bytes);
}

Result<LinkParts> parse_link(std::string_view url) {
  // rest is a view into this copy, so input must live until the parts have been copied out.
  const std::string input = clean_input(url);
  std::string_view rest = input;

  if (rest.empty() || !is_ascii_alpha(rest.front())) return Error("relative URL without a base");
  size_t colon = 1;
  while (colon < rest.size() && rest[colon] != ':') {
    const char c = rest[colon];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.')
      return Error("relative URL without a base");
    ++colon;
  }
  if (colon >= rest.size()) return Error("relative URL without a base");

  LinkParts parts;
  parts.scheme = to_lower_ascii(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);

  // The fragment never belongs to the query.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t end = rest.find_first_of("/?");
    auto host = parse_authority(rest.substr(0, end));
    if (!host) return std::move(host).error();
    parts.host = std::move(*host);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // Reached without an authority too: "brev:auth?x=1" yields its query but no host, which
  // parse_auth_link then refuses.
  if (const size_t question = rest.find('?'); question != std::string_view::npos)
    parts.query = decode_form_pairs(rest.substr(question + 1));
  return parts;
}

Result<LinkParts> parse_auth_link(std::string_view url) {
  auto parts = parse_link(url);
  if (!parts) return Error("Failed to parse auth URL", std::move(parts).error());
  if (parts->scheme != "brev") return Error("Invalid URL scheme: expected brev://");
  if (!parts->host || *parts->host != "auth") return Error("Invalid URL host: expected 'auth'");
  return parts;
}

std::optional<std::string> first_query_value(const LinkParts& parts, std::string_view key) {
  for (const auto& [name, value] : parts.query)
    if (name == key) return value;
  return std::nullopt;
}

std::vector<std::string> describe_link_pairs(const LinkParts& parts) {
  std::vector<std::string> lines;
  lines.reserve(parts.query.size());
  for (const auto& [key, value] : parts.query) {
    // Keys are already decoded here, so "%74oken=x" is shown by its length as well.
    if (key == "token" || key == "refresh_token")
      lines.push_back("  - " + key + ": (length: " + std::to_string(value.size()) + ")");
    else
      lines.push_back("  - " + key + ": " + value);
  }
  return lines;
}

Result<std::pair<std::string, std::string>> read_auth_tokens(const LinkParts& parts) {
  auto id_token = first_query_value(parts, "token");
  if (!id_token) return Error("Missing 'token' parameter in auth URL");
  return std::make_pair(std::move(*id_token), first_query_value(parts, "refresh_token").value_or(std::string()));
}

bool has_deep_link_scheme(std::string_view text) {
  constexpr std::string_view kScheme = "brev://";
  // Nothing is trimmed first, so unlike parse_link this turns down a link with a leading space.
  return text.size() >= kScheme.size() && to_lower_ascii(text.substr(0, kScheme.size())) == kScheme;
}

std::string link_without_query(std::string_view link) {
  const size_t cut = link.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(link);
  return std::string(link.substr(0, cut)) + "?...";
}

std::optional<std::pair<std::string, std::string>> parse_auth_error_url(std::string_view url) {
  auto parts = parse_auth_link(url);
  if (!parts) return std::nullopt;
  // error_code alone decides: without it the link is no error link, even when it carries
  // error_message.
  auto code = first_query_value(*parts, "error_code");
  if (!code) return std::nullopt;
  return std::make_pair(std::move(*code), first_query_value(*parts, "error_message").value_or("Authentication failed"));
}

}  // namespace brevora
