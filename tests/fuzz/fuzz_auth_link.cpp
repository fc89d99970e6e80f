// The brev://auth sign-in link, chosen by whatever web page opens it: any
// text gives parts or an error, tokens never reach the printed pair lines,
// and a link the sign-in page builds gives back exactly its tokens.
#include <string>

#include "auth_link.h"
#include "fuzz_support.h"
#include "text.h"

using namespace brevora;

namespace {

std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

void check_parts(const LinkParts& parts) {
  for (const auto& [key, value] : parts.query) FUZZ_CHECK(is_valid_utf8(key) && is_valid_utf8(value));
  const auto lines = describe_link_pairs(parts);
  FUZZ_CHECK(lines.size() == parts.query.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& [key, value] = parts.query[i];
    if (key != "token" && key != "refresh_token") continue;
    FUZZ_CHECK(lines[i] == "  - " + key + ": (length: " + std::to_string(value.size()) + ")");
  }
}

void check_sign_in_link_round_trip(std::string_view bytes) {
  fuzz::ByteReader reader(bytes);
  const std::string id_token = reader.field();
  const std::string refresh_token = reader.field();
  const std::string extra = reader.field();
  if (!is_valid_utf8(id_token) || !is_valid_utf8(refresh_token)) return;
  const std::string link = "brev://auth?" + percent_encode(extra) + "=x&token=" + percent_encode(id_token) +
                           "&refresh_token=" + percent_encode(refresh_token);
  auto parts = parse_auth_link(link);
  FUZZ_CHECK(parts.ok());
  check_parts(*parts);
  auto tokens = read_auth_tokens(*parts);
  FUZZ_CHECK(tokens.ok());
  // A pair named "token" before ours would win; the extra key is never that.
  if (extra == "token") return;
  FUZZ_CHECK(tokens->first == id_token);
  if (extra != "refresh_token") FUZZ_CHECK(tokens->second == refresh_token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto parts = parse_link(text)) check_parts(*parts);
  if (auto parts = parse_auth_link(text)) {
    check_parts(*parts);
    FUZZ_CHECK(parts->scheme == "brev");
    FUZZ_CHECK(parts->host && *parts->host == "auth");
    (void)read_auth_tokens(*parts);
  }
  if (auto error = parse_auth_error_url(text)) FUZZ_CHECK(is_valid_utf8(error->first) && is_valid_utf8(error->second));
  FUZZ_CHECK(is_valid_utf8(form_decode(text)));
  check_sign_in_link_round_trip(text);
  return 0;
}
