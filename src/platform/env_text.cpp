// The `.env` text reader on its own: no file or system call, so it builds
// anywhere and is fuzzed apart from the loader that feeds it.
#include <algorithm>

#include "env_file.h"

namespace brevora {
namespace {

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Beside letters and digits a key may hold '_', '.' and '-'. No rule covers the first character,
// so "1A" passes too.
bool is_key_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

bool is_valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!is_key_character(c)) return false;
  return true;
}

// Copies byte by byte and turns each known pair into one character. The default branch keeps an
// unknown pair whole, so C:\dir stays as it is; "\r" is understood as well.
std::string unquote_double(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // A backslash at the very end has no partner. It is copied as it stands, which keeps body[++i]
    // below from reading past the end.
    if (c != '\\' || i + 1 == body.size()) {
      out += c;
      continue;
    }
    char next = body[++i];
    switch (next) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += next;
    }
  }
  return out;
}

std::string parse_value(std::string_view raw) {
  std::string_view value = trim_ascii(raw);
  // The length test keeps a lone quote character from counting as both ends, which would make
  // size() - 2 wrap around. Quotes are handled before the comment scan, so a '#' inside them is
  // kept.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    return unquote_double(value.substr(1, value.size() - 2));
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
    return std::string(value.substr(1, value.size() - 2));
  // An unquoted value may carry a comment after white space.
  for (size_t i = 1; i < value.size(); ++i) {
    // "a #b" gives "a", while "a#b" stays whole. Starting at index 1 keeps value[i - 1] in range.
    if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
      value = trim_ascii(value.substr(0, i));
      break;
    }
  }
  return std::string(value);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text) {
  // A UTF-8 byte order mark would otherwise stick to the first key and make is_valid_key refuse
  // it.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::pair<std::string, std::string>> entries;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    line = trim_ascii(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export ") line = trim_ascii(line.substr(7));
    // The first '=' splits the line, so "A=b=c" gives the value "b=c".
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trim_ascii(line.substr(0, equals));
    if (!is_valid_key(key)) continue;
    std::string value = parse_value(line.substr(equals + 1));

    // A repeated key is overwritten in place, so entries keep the order in which keys first
    // appeared.
    auto existing = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
    if (existing != entries.end())
      existing->second = std::move(value);
    else
      entries.emplace_back(std::string(key), std::move(value));
  }
  return entries;
}

}  // namespace brevora
