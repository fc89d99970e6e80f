// The one HTTP client of the program, over WinHTTP (TLS from Windows).
//
// Every request has a whole-request deadline, from resolving the host to the
// last byte of the body. Plain http is accepted only for a loopback host (the
// fake services of the tests); everything else must be https. Failures are
// values that say which kind of trouble it was, and their texts carry the
// words callers classify by ("Request timeout", "DNS error ... resolve",
// "Connection failed", "TLS ... certificate", "Connection error", "Network
// error"). No text of the client shows a URL's path or query, so tokens and
// keys in an address never reach an error or a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "result.h"

namespace brevora {

inline constexpr std::chrono::milliseconds kDefaultHttpTimeout{30'000};

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// The first header of that name, compared without regard to case.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent in this order; the user agent is the client's
  std::string body;
  // The whole-request deadline; the client's when not given.
  std::optional<std::chrono::milliseconds> timeout;

  HttpRequest& header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // the reason phrase as the server sent it
  HttpHeaders headers;
  std::string body;

  bool is_success() const { return status >= 200 && status <= 299; }
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  // The announced body length (Content-Length), when there is one.
  std::optional<uint64_t> content_length() const;
  // "404 Not Found": the number and the standard phrase of HTTP.
  std::string status_text() const;
};

// The standard reason phrase of a status code; "<unknown status code>" for a
// code that has none.
std::string_view standard_reason_phrase(int status);

enum class HttpErrorKind {
  InvalidRequest,  // unusable or refused address, bad header; nothing was sent
  Timeout,         // the whole-request deadline expired
  Dns,             // the host name did not resolve
  Connect,         // no connection (refused, unreachable)
  Tls,             // TLS handshake or certificate failure
  Transfer,        // connection lost or answer unreadable after connecting
  Other,
};

std::string_view http_error_kind_name(HttpErrorKind kind);
// No connection was ever made: name resolution, connecting, TLS.
inline bool is_connect_failure(HttpErrorKind kind) {
  return kind == HttpErrorKind::Dns || kind == HttpErrorKind::Connect || kind == HttpErrorKind::Tls;
}

struct HttpError {
  HttpErrorKind kind;
  Error error;
};

// A value, or a failure with its kind. `error()` gives the plain Error for
// wrapping ("Failed to send validation request" with this as its cause).
template <typename T>
class [[nodiscard]] HttpResult : public Expected<T, HttpError> {
  using Base = Expected<T, HttpError>;

 public:
  using Base::Base;

  const HttpError& failure() const { return Base::error(); }
  HttpErrorKind kind() const { return failure().kind; }
  const Error& error() const { return failure().error; }
  bool is_timeout() const { return !this->ok() && kind() == HttpErrorKind::Timeout; }
  bool is_connect() const { return !this->ok() && is_connect_failure(kind()); }

  Result<T> into_result() && {
    if (this->ok()) return std::move(this->value());
    return failure().error;
  }
};

struct HttpClientOptions {
  std::string user_agent = "Brevora/1.0.72";
  std::chrono::milliseconds timeout = kDefaultHttpTimeout;
};

// An answer whose body is read piece by piece (downloads). The request's
// deadline keeps running while the body is read.
class HttpStream {
 public:
  struct Exchange;
  explicit HttpStream(std::unique_ptr<Exchange> exchange);
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  // Status, reason and headers; the body is empty.
  const HttpResponse& head() const;
  // The next piece of the body; the empty text at its end.
  HttpResult<std::string> read_chunk();
  HttpResult<std::string> read_to_end();

 private:
  std::unique_ptr<Exchange> exchange_;
};

class HttpClient {
 public:
  // Opens the WinHTTP session. A client is cheap to copy and safe to use
  // from several threads; copies share the session and its connections.
  static Result<HttpClient> create(HttpClientOptions options = {});

  const HttpClientOptions& options() const { return options_; }

  // Sends the request and reads the whole answer. Any status is an answer:
  // only failing to get one is an error.
  HttpResult<HttpResponse> send(const HttpRequest& request) const;
  // Sends the request and reads the status and headers only.
  HttpResult<HttpStream> open(const HttpRequest& request) const;

 private:
  HttpClient(HttpClientOptions options, std::shared_ptr<void> session);
  HttpClientOptions options_;
  std::shared_ptr<void> session_;
};

// 127.0.0.1, localhost or ::1 (bracketed or not).
bool is_loopback_host(std::string_view host);

struct ParsedUrl {
  bool secure = true;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string target;  // path and query, as sent on the request line
};

// Splits an absolute http(s) address and applies the transport rules: https,
// or http for a loopback host; no spaces, control or non-ASCII characters
// (callers percent-encode); no credentials. The fragment is dropped.
Result<ParsedUrl> parse_http_url(std::string_view url);

// The base address of a web service: the process environment variable
// `env_name` when it holds an acceptable base (https, or http for a loopback
// host; no query or fragment), else `built_in`. A trailing '/' is removed.
// An override that is refused leaves a warning on the standard error stream.
std::string service_base(std::string_view env_name, std::string_view built_in);

// RFC 3986 percent-encoding for a query value or a path segment: ASCII
// letters, digits and "-._~" stay, every other byte becomes "%XX".
std::string percent_encode(std::string_view text);
// An application/x-www-form-urlencoded body from name/value pairs, in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace brevora
