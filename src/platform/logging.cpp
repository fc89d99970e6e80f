#include "logging.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>

#include "clock.h"
#include "console.h"
#include "known_folders.h"
#include "text.h"

namespace brevora {
namespace {

std::atomic<bool> g_debug_enabled{false};

struct MaskRule {
  std::optional<std::wregex> pattern;  // empty when the expression failed to compile
  std::wstring replacement;            // ECMAScript format: $1, $2 ...
};

// Tokens are hidden whole: a readable head or tail of a token is still a
// credential fragment, so only the key names around them survive.
const std::vector<MaskRule>& mask_rules() {
  using std::regex_constants::ECMAScript;
  using std::regex_constants::icase;
  static const std::vector<MaskRule> rules = [] {
    std::vector<MaskRule> r;
    const auto plain = ECMAScript;
    const auto nocase = ECMAScript | icase;
    auto add = [&r](const wchar_t* source, std::regex_constants::syntax_option_type flags, const wchar_t* replacement) {
      MaskRule rule{std::nullopt, replacement};
      try {
        rule.pattern.emplace(source, flags);
      } catch (...) {
      }
      r.push_back(std::move(rule));
    };
    // E-mail addresses keep their first one or two characters and the domain.
    add(LR"re(([a-zA-Z0-9._%+-]{1,2})[a-zA-Z0-9._%+-]*@([a-zA-Z0-9.-]+\.[a-zA-Z]{2,}))re", plain, L"$1***@$2");
    // JSON web tokens: three dot-separated base64url parts.
    add(LR"re([A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})re", plain, L"***");
    // Long base64url runs: refresh tokens and other opaque credentials.
    add(LR"re([A-Za-z0-9_-]{40,})re", plain, L"***");
    // Values of token and key members are hidden whole, before the
    // long-word rule below could leave their first characters readable.
    add(LR"re((token["\s:=]+)([a-zA-Z0-9_-]{12,}))re", nocase, L"$1***");
    add(LR"re(("refreshToken"\s*:\s*")([^"]{12,})")re", nocase, L"$1***\"");
    add(LR"re(("idToken"\s*:\s*")([^"]{12,})")re", nocase, L"$1***\"");
    add(LR"re((api[_-]?key["\s:=]+)([a-zA-Z0-9_-]{20,}))re", nocase, L"$1***");
    // User ids after the key uid keep their first eight characters.
    add(LR"re((uid["\s:=]+)([a-zA-Z0-9]{8})([a-zA-Z0-9]{20,}))re", nocase, L"$1$2...");
    // Any other long word of letters and digits keeps its first eight.
    add(LR"re(\b([a-zA-Z0-9]{8})([a-zA-Z0-9]{20,})\b)re", plain, L"$1...");
    return r;
  }();
  return rules;
}

std::chrono::steady_clock::time_point time_zero() {
  static const auto zero = std::chrono::steady_clock::now();
  return zero;
}

void append_to_log_file(const std::string& line) {
  auto dirs = get_project_dirs();
  if (!dirs) return;
  // The first lines of a run can come before the database has made the folder.
  std::error_code ec;
  std::filesystem::create_directories(dirs->config_dir, ec);
  std::ofstream file(dirs->config_dir / L"debug.log", std::ios::binary | std::ios::app);
  if (!file) return;
  file << line << '\n';
}

// "2024-01-31 23:59:59.123" in local time.
std::string local_timestamp_ms() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond, t.wMilliseconds);
  return buffer;
}

std::string build_line(std::string_view masked) {
  std::string line = log_prefix();
  line += " [";
  line += local_timestamp_ms();
  line += "] ";
  line += masked;
  return line;
}

}  // namespace

void enable_debug_log() { g_debug_enabled.store(true); }
bool debug_log_enabled() { return g_debug_enabled.load(std::memory_order_relaxed); }

double seconds_since_start() {
  auto elapsed = std::chrono::steady_clock::now() - time_zero();
  return std::chrono::duration<double>(elapsed).count();
}

std::string log_prefix() {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "[+%.3fs]", seconds_since_start());
  return buffer;
}

std::string mask_secrets(std::string_view message) {
  // The expression engine recurses once per matched character (about 400
  // bytes of stack each): longer messages are cut first so masking stays
  // well inside a default 2 MB thread stack.
  constexpr size_t kMaxMasked = 2000;
  std::wstring text = to_wide(message.substr(0, kMaxMasked));
  try {
    for (const auto& rule : mask_rules()) {
      if (!rule.pattern) throw std::regex_error(std::regex_constants::error_badrepeat);
      text = std::regex_replace(text, *rule.pattern, rule.replacement);
    }
  } catch (...) {
    // An unmasked line must never be written.
    return "[message withheld: masking failed]";
  }
  std::string masked = to_utf8(text);
  if (message.size() > kMaxMasked) masked += " [...]";
  return masked;
}

void write_debug_log(std::string_view message) {
  if (!debug_log_enabled()) return;
  append_to_log_file(build_line(mask_secrets(message)));
}

void log_debug(std::string_view message) {
  if (!debug_log_enabled()) return;
  // The prefix is taken before the file is touched so both copies carry one time.
  std::string masked = mask_secrets(message);
  write_stderr_line(log_prefix() + " " + masked);
  append_to_log_file(build_line(masked));
}

}  // namespace brevora
