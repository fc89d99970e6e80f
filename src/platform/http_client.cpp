/*
 * Sends HTTP requests through WinHTTP and turns each outcome into a response or an HttpError with
 * a kind. HttpClient::open checks address, method and headers before it makes a handle, then fills
 * an Exchange with the handles, the deadline and the response head. HttpStream takes over that
 * Exchange and pulls the body from it in chunks; send is open followed by read_to_end. The
 * deadline is fixed once in open, and arm_deadline has to run before a blocking call so that its
 * timeouts shrink to the time left. Around this sit text helpers that split addresses, encode
 * values and choose a service's base address.
 */
#include "http_client.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>

#include "console.h"
#include "text.h"
#include "win32.h"

namespace brevora {
namespace {

using Clock = std::chrono::steady_clock;

// The most one read_chunk call returns: 64 * 1024 = 65536 bytes, however much WinHTTP reports as
// available.
constexpr DWORD kChunkSize = 64 * 1024;

// The policy that UniqueResource is given for WinHTTP handles. WinHTTP reports a failed open with
// a null handle, not with INVALID_HANDLE_VALUE, so null is the invalid value here.
struct InternetTraits {
  using Type = HINTERNET;
  static Type invalid() { return nullptr; }
  static bool valid(Type h) { return h != nullptr; }
  static void close(Type h) { WinHttpCloseHandle(h); }
};
using UniqueInternet = UniqueResource<InternetTraits>;

// The characters HTTP allows in a token, used for methods and header names. Space, colon and
// control characters are outside the set, so neither text can run over into the next part of the
// request.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Takes an unsigned char so that bytes of 0x80 and above compare as large numbers and fall outside
// each range.
bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Writes the high four bits, then the low four: 0x2F becomes "%2F". The byte must be unsigned,
// since a negative value shifted right would index before the table.
void append_percent_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

// Whole seconds are shortened: 30000 gives "30 s", while 1500 stays "1500 ms".
std::string describe_duration(std::chrono::milliseconds duration) {
  auto ms = duration.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Wine's winhttp.dll has no message texts: the name says what went wrong.
std::string_view winhttp_error_name(DWORD code) {
  // A code without an entry gives an empty view, which winhttp_error_text tests for.
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "ERROR_WINHTTP_TIMEOUT";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "ERROR_WINHTTP_NAME_NOT_RESOLVED";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "ERROR_WINHTTP_CANNOT_CONNECT";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "ERROR_WINHTTP_CONNECTION_ERROR";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "ERROR_WINHTTP_INVALID_SERVER_RESPONSE";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "ERROR_WINHTTP_SECURE_FAILURE";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "ERROR_WINHTTP_SECURE_CHANNEL_ERROR";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "ERROR_WINHTTP_SECURE_INVALID_CA";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "ERROR_WINHTTP_SECURE_CERT_CN_INVALID";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "ERROR_WINHTTP_SECURE_CERT_DATE_INVALID";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "ERROR_WINHTTP_SECURE_INVALID_CERT";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "ERROR_WINHTTP_SECURE_CERT_REVOKED";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "ERROR_WINHTTP_OPERATION_CANCELLED";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "ERROR_WINHTTP_REDIRECT_FAILED";
    case ERROR_WINHTTP_INVALID_URL:
      return "ERROR_WINHTTP_INVALID_URL";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "ERROR_WINHTTP_UNRECOGNIZED_SCHEME";
    default:
      return {};
  }
}

// WinHTTP's own codes have their texts in winhttp.dll, not in the system table.
std::string winhttp_error_text(DWORD code) {
  // This finds the module already loaded and adds no reference to it, so there is nothing to
  // release.
  HMODULE module = GetModuleHandleW(L"winhttp.dll");
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the function stores the address of its own buffer in the pointer, hence
  // the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, because
  // no arguments are passed.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                    FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  // Message texts end in a full stop and a line break; both go so that the name and number can
  // follow in brackets on the same line.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  std::string name(winhttp_error_name(code));
  // Only a code with neither a message nor a known name falls back to the general Windows text.
  // Otherwise the number is always part of the result, as in "ERROR_WINHTTP_TIMEOUT 12002".
  if (text.empty() && name.empty()) return windows_error_message(code);
  std::string detail = name.empty() ? "WinHTTP error " + std::to_string(code) : name + " " + std::to_string(code);
  return text.empty() ? detail : to_utf8(text) + " (" + detail + ")";
}

// Covers the codes that concern a certificate itself. The general secure-channel codes are left
// out, because failure() gives them a broader message.
bool is_certificate_error(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return true;
    default:
      return false;
  }
}

HttpError invalid_request(std::string why) {
  return HttpError{HttpErrorKind::InvalidRequest, Error("Invalid request: " + std::move(why))};
}

Error parse_error(std::string why) { return Error("Invalid URL: " + std::move(why)); }

// Accepts "name" or "name:port" after the scheme, brackets around IPv6.
Status split_authority(std::string_view authority, bool secure, ParsedUrl& url) {
  if (authority.find('@') != std::string_view::npos) return parse_error("credentials in the address are not accepted");
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host contains colons itself, so the port is looked for only after the bracket:
  // "[::1]:8080" gives host "::1" and port 8080.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return parse_error("unclosed '[' in the host");
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return parse_error("unexpected text after the host");
      port = rest.substr(1);
    }
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
      return parse_error("malformed IPv6 host");
  } else {
    // The first colon ends the name. An IPv6 address without brackets, such as "::1", therefore
    // leaves an empty host and is refused.
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return parse_error("no host");
    for (char c : host) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_';
      if (!ok) return parse_error("unexpected character in the host");
    }
  }
  url.host = to_lower_ascii(host);
  // The scheme's default, 443 or 80, stands unless digits follow; "name:" with nothing after the
  // colon keeps it too.
  url.port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // All of the text must be digits, so "80x" fails on the end test. The range test has to come
    // before the cast, or 65537 would silently become port 1.
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return parse_error("bad port");
    url.port = static_cast<uint16_t>(value);
  }
  return success();
}

// Has to pass before header_block joins the headers, since that function copies names and values
// unchanged.
Status check_header(const HttpHeader& header) {
  if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), is_token_char))
    return Error("bad header name");
  // A line break in a value would start a header of the sender's choosing.
  for (char c : header.value)
    if (c == '\r' || c == '\n' || c == '\0') return Error("line break in the value of header " + header.name);
  return success();
}

// Ends each header with CRLF, the form WinHttpSendRequest expects. An empty list gives an empty
// string, which open() sends as "no additional headers".
std::wstring header_block(const HttpHeaders& headers) {
  std::string block;
  for (const HttpHeader& h : headers) {
    block += h.name;
    block += ": ";
    block += h.value;
    block += "\r\n";
  }
  return to_wide(block);
}

// Steps from one CRLF to the next. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" it skips the status line,
// stores A with "b", passes over the blank line for want of a colon, and stops. Repeated names
// stay as separate entries in their order.
HttpHeaders parse_raw_headers(const std::wstring& raw) {
  HttpHeaders headers;
  std::string text = to_utf8(raw);
  size_t start = text.find("\r\n");  // the status line comes first
  while (start != std::string::npos && start + 2 < text.size()) {
    start += 2;
    size_t end = text.find("\r\n", start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
      headers.push_back({std::string(line.substr(0, colon)), trim(line.substr(colon + 1))});
    start = end;
  }
  return headers;
}

// Asks twice: the first call has no buffer and is meant to fail while it reports the size needed,
// and the second fills the text. Sizes are in bytes, hence the divisions by sizeof(wchar_t).
std::optional<std::wstring> query_text_header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  // A different error, such as a header the answer does not have, ends here with no value.
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  // The first size includes the terminating null and the one after success does not, so this drops
  // the extra character.
  value.resize(size / sizeof(wchar_t));
  return value;
}

void set_dword_option(HINTERNET handle, DWORD option, DWORD value) {
  WinHttpSetOption(handle, option, &value, sizeof(value));
}

}  // namespace

// ---------------------------------------------------------------- helpers --

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  // Both names are lowered before comparing. When a header is repeated only its first value is
  // returned; callers that need the others must walk the list.
  std::string wanted = to_lower_ascii(name);
  for (const HttpHeader& h : headers)
    if (to_lower_ascii(h.name) == wanted) return h.value;
  return std::nullopt;
}

// Gives a value only when the whole text is one number that fits 64 bits: "12" works, "12, 12" and
// "12abc" do not. Reading the body does not depend on it.
std::optional<uint64_t> HttpResponse::content_length() const {
  std::optional<std::string> value = header("Content-Length");
  if (!value) return std::nullopt;
  uint64_t length = 0;
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

// Uses the standard phrase and not `reason`, so the text is the same whatever wording the server
// chose.
std::string HttpResponse::status_text() const {
  return std::to_string(status) + " " + std::string(standard_reason_phrase(status));
}

// The views point at string literals, so they stay valid for the whole run and callers may keep
// them.
std::string_view standard_reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

std::string_view http_error_kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::InvalidRequest:
      return "InvalidRequest";
    case HttpErrorKind::Timeout:
      return "Timeout";
    case HttpErrorKind::Dns:
      return "Dns";
    case HttpErrorKind::Connect:
      return "Connect";
    case HttpErrorKind::Tls:
      return "Tls";
    case HttpErrorKind::Transfer:
      return "Transfer";
    case HttpErrorKind::Other:
      return "Other";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // warn when a new kind is left out.
  return "Other";
}

bool is_loopback_host(std::string_view host) {
  std::string lower = to_lower_ascii(host);
  return lower == "127.0.0.1" || lower == "localhost" || lower == "::1" || lower == "[::1]";
}

Result<ParsedUrl> parse_http_url(std::string_view url) {
  // Also keeps line breaks out of the request line, because the target is later sent as it was
  // given. The loop variable is unsigned so that non-ASCII bytes land above 0x7F.
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7F) return parse_error("the address contains a space, control or non-ASCII character");

  ParsedUrl parsed;
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return parse_error("not an absolute http or https address");
  std::string scheme = to_lower_ascii(url.substr(0, scheme_end));
  if (scheme == "https") {
    parsed.secure = true;
  } else if (scheme == "http") {
    parsed.secure = false;
  } else {
    return parse_error("unsupported scheme (http or https expected)");
  }

  std::string_view rest = url.substr(scheme_end + 3);
  // The authority ends at whichever comes first of '/', '?' and '#'. If none is there, the
  // position is npos and substr takes all the rest.
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  Status split = split_authority(authority, parsed.secure, parsed);
  if (!split) return split.error();
  // Must follow split_authority, which fills in the host that this test reads.
  if (!parsed.secure && !is_loopback_host(parsed.host))
    return parse_error("plain http is allowed only for a loopback host (127.0.0.1, localhost or ::1)");

  std::string_view target = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  target = target.substr(0, target.find('#'));
  parsed.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  return parsed;
}

std::string service_base(std::string_view env_name, std::string_view built_in) {
  std::optional<std::string> value = get_env(env_name);
  if (!value) return std::string(built_in);
  std::string base = trim(*value);
  // A variable that is set but blank counts as not set, and no warning is written.
  if (base.empty()) return std::string(built_in);

  std::string refusal;
  Result<ParsedUrl> parsed = parse_http_url(base);
  if (!parsed) {
    refusal = parsed.error().message();
  } else if (base.find_first_of("?#") != std::string::npos) {
    // Callers get a base to extend, and anything appended after a query or fragment would become
    // part of it instead of the path.
    refusal = "a service base has no query or fragment";
  }
  if (!refusal.empty()) {
    // Names the variable and the reason but not its value.
    write_stderr_line("[WARN] Ignoring " + std::string(env_name) + ": " + refusal + "; using the built-in address");
    return std::string(built_in);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Works on bytes, so a UTF-8 letter becomes several groups: "a b/é" gives "a%20b%2F%C3%A9". Since
// '/' and ':' are encoded as well, pass single parts and not a whole address.
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      append_percent_byte(out, c);
    }
  }
  return out;
}

// Differs from percent_encode in three characters: a space becomes '+', '*' stays and '~' becomes
// "%7E". A real '+' turns into "%2B", so the two cannot be confused. The pairs a="1 2" and b="&"
// give "a=1+2&b=%26".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto encode = [](std::string_view text, std::string& out) {
    for (unsigned char c : text) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                  c == '.' || c == '_';
      if (keep) {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        append_percent_byte(out, c);
      }
    }
  };
  std::string body;
  for (const auto& [name, value] : fields) {
    // An empty body marks the first pair. This holds even for empty names and values, because each
    // pair writes at least its '='.
    if (!body.empty()) body.push_back('&');
    encode(name, body);
    body.push_back('=');
    encode(value, body);
  }
  return body;
}

// --------------------------------------------------------------- exchange --

struct HttpStream::Exchange {
  std::shared_ptr<void> session;  // declared first: closed after the others
  UniqueInternet connection;
  // Members are destroyed in reverse order, so the request closes before the connection it was
  // opened on.
  UniqueInternet request;
  std::string host;
  uint16_t port = 0;
  std::chrono::milliseconds timeout{};
  // Set once in open() and not extended afterwards. A steady clock keeps it right when the system
  // time is changed.
  Clock::time_point deadline;
  HttpResponse head;
  // Set at the end of the body; later read_chunk calls then return the empty text without touching
  // the handle.
  bool finished = false;

  std::string where() const { return host + ":" + std::to_string(port); }

  HttpError timed_out() const {
    return HttpError{HttpErrorKind::Timeout, Error("Request timeout: no complete answer from " + where() + " within " +
                                                   describe_duration(timeout))};
  }

  // Bounds the next blocking WinHTTP call by what is left of the deadline;
  // false when nothing is left.
  bool arm_deadline() {
    // Rounds up, so 0.3 ms left becomes 1 ms. Rounding down would give 0, which WinHTTP takes as
    // no limit at all.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // The timeouts are ints, so a very long remainder is capped at the largest one instead of
    // wrapping to a negative number.
    int ms = static_cast<int>(std::min<long long>(left.count(), 0x7FFFFFFF));
    WinHttpSetTimeouts(request.get(), ms, ms, ms, ms);
    // WinHTTP keeps a separate limit for receiving the response, so it gets the same number.
    set_dword_option(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(ms));
    return true;
  }

  // The order of the tests matters. Once the deadline has passed, any code is reported as a
  // timeout, even a lost connection. Certificate codes come before the general TLS ones, so the
  // more exact message wins. Except for timeouts, the WinHTTP text is attached as the cause.
  HttpError failure(DWORD code) const {
    Error cause(winhttp_error_text(code));
    auto make = [&](HttpErrorKind kind, std::string message) {
      return HttpError{kind, Error(std::move(message), cause)};
    };
    if (code == ERROR_WINHTTP_TIMEOUT || Clock::now() >= deadline) return timed_out();
    if (code == ERROR_WINHTTP_NAME_NOT_RESOLVED)
      return make(HttpErrorKind::Dns, "DNS error: failed to resolve host name " + host);
    if (code == ERROR_WINHTTP_CANNOT_CONNECT)
      return make(HttpErrorKind::Connect,
                  "Connection failed: could not connect to " + where() + " (connection refused or host unreachable)");
    if (is_certificate_error(code))
      return make(HttpErrorKind::Tls, "TLS certificate error: the certificate of " + host + " was not accepted");
    if (code == ERROR_WINHTTP_SECURE_FAILURE || code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR)
      return make(HttpErrorKind::Tls,
                  "TLS error: the secure connection to " + where() + " failed (handshake or certificate)");
    if (code == ERROR_WINHTTP_CONNECTION_ERROR)
      return make(HttpErrorKind::Transfer, "Connection error: the connection to " + where() + " was reset or closed");
    if (code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE || code == ERROR_WINHTTP_HEADER_NOT_FOUND)
      return make(HttpErrorKind::Transfer,
                  "Network error: no valid HTTP answer from " + where() + " (connection closed or malformed answer)");
    return make(HttpErrorKind::Other, "Network error: request to " + where() + " failed");
  }

  // Call it straight after the failing WinHTTP function, before another system call can replace
  // the thread's last error.
  HttpError last_failure() const { return failure(GetLastError()); }
};

HttpStream::HttpStream(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
// The moves and the destructor are defined here because the header only declares Exchange, and
// unique_ptr needs the full type to delete it.
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

// The reference lives as long as the stream's Exchange. A stream that was moved from has none and
// must not be used.
const HttpResponse& HttpStream::head() const { return exchange_->head; }

HttpResult<std::string> HttpStream::read_chunk() {
  Exchange& x = *exchange_;
  if (x.finished) return std::string();
  if (!x.arm_deadline()) return x.timed_out();
  DWORD available = 0;
  // Waits until some of the body has arrived; zero bytes available means the body is complete.
  if (!WinHttpQueryDataAvailable(x.request.get(), &available)) return x.last_failure();
  if (available == 0) {
    x.finished = true;
    return std::string();
  }
  // With 200000 bytes available this asks for 65536, and the rest waits for later calls.
  std::string chunk(std::min(available, kChunkSize), '\0');
  // Waiting for data has used up some of the time, so the limits are set again before the read.
  if (!x.arm_deadline()) return x.timed_out();
  DWORD read = 0;
  if (!WinHttpReadData(x.request.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &read)) return x.last_failure();
  if (read == 0) {
    x.finished = true;
    return std::string();
  }
  // A read may deliver less than asked for; without this the chunk would end in zero bytes.
  chunk.resize(read);
  // The deadline covers the whole body, however steadily it trickles in.
  if (Clock::now() >= x.deadline) return x.timed_out();
  return chunk;
}

// Relies on read_chunk returning an empty text only at the end. A failure part-way discards what
// was collected, so callers never take a partial body for a whole one.
HttpResult<std::string> HttpStream::read_to_end() {
  std::string body;
  for (;;) {
    HttpResult<std::string> chunk = read_chunk();
    if (!chunk) return chunk;
    if (chunk->empty()) return body;
    body += *chunk;
  }
}

// ----------------------------------------------------------------- client --

HttpClient::HttpClient(HttpClientOptions options, std::shared_ptr<void> session)
    : options_(std::move(options)), session_(std::move(session)) {}

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  std::wstring agent = to_wide(options.user_agent);
  HINTERNET session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) {
    // Older systems know only the configured proxy.
    session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (!session) return Error("Failed to open an HTTP session", Error(winhttp_error_text(GetLastError())));

  // A system that does not know TLS 1.3 can refuse the whole set of flags, so the option is then
  // tried again with TLS 1.2 alone.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
  }
  // Zero or a negative timeout is replaced before the options are stored, so options() shows the
  // value really in use.
  if (options.timeout.count() <= 0) options.timeout = kDefaultHttpTimeout;
  // The deleter closes the session when its last owner goes. Owners are the client, its copies and
  // each Exchange, so a stream can outlive the client that opened it.
  return HttpClient(std::move(options), std::shared_ptr<void>(session, [](void* h) { WinHttpCloseHandle(h); }));
}

// Each early return frees what was opened so far through the Exchange. The checks come first, so
// an InvalidRequest means that nothing was sent.
HttpResult<HttpStream> HttpClient::open(const HttpRequest& request) const {
  Result<ParsedUrl> url = parse_http_url(request.url);
  if (!url) return HttpError{HttpErrorKind::InvalidRequest, url.error()};
  if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(), is_token_char))
    return invalid_request("bad method");
  for (const HttpHeader& header : request.headers) {
    Status checked = check_header(header);
    if (!checked) return invalid_request(checked.error().message());
  }

  auto x = std::make_unique<HttpStream::Exchange>();
  x->session = session_;
  x->host = url->host;
  x->port = url->port;
  // A request timeout of zero or less counts as not given and falls back to the client's.
  x->timeout = request.timeout && request.timeout->count() > 0 ? *request.timeout : options_.timeout;
  x->deadline = Clock::now() + x->timeout;

  std::wstring host = to_wide(url->host);
  // This only records host and port; resolving the name and connecting happen when the request is
  // sent.
  x->connection.reset(WinHttpConnect(session_.get(), host.c_str(), url->port, 0));
  if (!x->connection) return x->last_failure();

  // The target goes out just as the caller encoded it; these flags keep WinHTTP from escaping it
  // again.
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (url->secure) flags |= WINHTTP_FLAG_SECURE;
  std::wstring method = to_wide(request.method);
  std::wstring target = to_wide(url->target);
  x->request.reset(WinHttpOpenRequest(x->connection.get(), method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!x->request) return x->last_failure();

  HINTERNET handle = x->request.get();
  // Stateless requests: no cookie jar, never the user's Windows credentials.
  set_dword_option(handle, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_COOKIES);
  set_dword_option(handle, WINHTTP_OPTION_AUTOLOGON_POLICY, WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);
  if (!url->secure) {
    // Loopback only: never through a proxy, and no redirect may lead the
    // plain-http exception anywhere else.
    WINHTTP_PROXY_INFO direct{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
    // Set on this request handle alone, so it overrides the session's proxy choice without
    // changing it for other requests.
    WinHttpSetOption(handle, WINHTTP_OPTION_PROXY, &direct, sizeof(direct));
    set_dword_option(handle, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
  }

  std::wstring headers = header_block(request.headers);
  if (!x->arm_deadline()) return x->timed_out();
  DWORD body_size = static_cast<DWORD>(request.body.size());
  // A length of -1 lets WinHTTP measure the null-terminated headers itself. The body size is given
  // twice, as the data passed now and as the total, so the whole body goes out in this call.
  if (!WinHttpSendRequest(handle, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1),
                          body_size ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA, body_size,
                          body_size, 0))
    return x->last_failure();
  // Sending has used part of the time, so waiting for the answer gets only the remainder.
  if (!x->arm_deadline()) return x->timed_out();
  if (!WinHttpReceiveResponse(handle, nullptr)) return x->last_failure();

  DWORD status = 0;
  DWORD size = sizeof(status);
  // The NUMBER flag makes WinHTTP write the status as a DWORD and not as text.
  if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return x->last_failure();
  x->head.status = static_cast<int>(status);
  // HTTP/2 answers carry no reason phrase, so a missing one becomes an empty text and not a
  // failure.
  x->head.reason = to_utf8(query_text_header(handle, WINHTTP_QUERY_STATUS_TEXT).value_or(L""));
  x->head.headers = parse_raw_headers(query_text_header(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF).value_or(L""));
  return HttpStream(std::move(x));
}

// A status such as 404 or 500 still comes back as a response. If the body fails after the head was
// read, only the failure is returned.
HttpResult<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  HttpResult<HttpStream> stream = open(request);
  if (!stream) return stream.failure();
  HttpResult<std::string> body = stream->read_to_end();
  if (!body) return body.failure();
  HttpResponse response = stream->head();
  response.body = std::move(body.value());
  return response;
}

}  // namespace brevora
