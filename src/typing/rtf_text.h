// The plain text of RTF replacements. Code pages are the caller's: the
// program passes the system's (rtf_to_text in rtf_parser.h), tests and
// fuzzers a table of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brevora {

struct RtfCodePages {
  // Whether \ansicpgN names a code page that can be decoded.
  std::function<bool(uint32_t code_page)> is_valid;
  // The bytes of \'hh escapes as UTF-8; nothing when they cannot be decoded.
  std::function<std::optional<std::string>(uint32_t code_page, std::string_view bytes)> decode;
};

// Whether a replacement is an RTF document (its text, after leading white
// space, begins with "{\rtf").
bool is_rtf_document(std::string_view text);

// The plain text of an RTF document; never fails. Text of ordinary groups is
// kept, destination groups (font and colour tables, style sheet, document
// information, pictures and every "{\*...}" group) are dropped; \uN and \'hh
// give their characters, the latter through the document's code page
// (Windows-1252 when it names none or one that cannot decode them).
std::string rtf_to_text(std::string_view rtf, const RtfCodePages& code_pages);

}  // namespace brevora
