// The `.env` beside the executable: any text gives well-formed entries, one
// per key, and values written in double quotes with escapes read back exactly.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "env_file.h"
#include "fuzz_support.h"

using namespace brevora;

namespace {

// Uses the fuzzer's bytes twice: first as the text of an env file, then as raw material for a
// well-formed file whose pairs are known. For the first, only general rules can be checked, such
// as the key alphabet tested here. For the second, double_quoted escapes each value and the parser
// must return exactly the pairs written, in order.
bool is_key(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string double_quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out + '"';
}

void check_written_values_read_back(std::string_view bytes) {
  fuzz::ByteReader reader(bytes);
  std::vector<std::pair<std::string, std::string>> written;
  std::string text;
  // Numbered keys stay distinct, as the parser keeps one entry per key and a repeat would break
  // the comparison.
  for (size_t i = 0; !reader.empty() && i < 32; ++i) {
    std::string key = "KEY_" + std::to_string(i);
    std::string value = reader.field();
    // The export prefix, the spaces around "=" and either line ending must leave the result
    // unchanged.
    text +=
        (reader.byte() & 1 ? "export " : "") + key + " = " + double_quoted(value) + (reader.byte() & 1 ? "\r\n" : "\n");
    written.emplace_back(std::move(key), std::move(value));
  }
  FUZZ_CHECK(parse_env_text(text) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  std::set<std::string> keys;
  for (const auto& [key, value] : parse_env_text(text)) {
    FUZZ_CHECK(is_key(key));
    FUZZ_CHECK(keys.insert(key).second);
    // A value cannot run over a real line break, so a newline in it must come from an escape.
    FUZZ_CHECK(value.find('\n') == std::string::npos || text.find('\\') != std::string_view::npos);
  }
  check_written_values_read_back(text);
  return 0;
}
