// The parts of the HTTP client that need no server: address rules, service
// base overrides, encoders and status texts. Requests against real loopback
// servers are driven by tests/e2e/test_http_client.py.
#include "http_client.h"

#include <gtest/gtest.h>

#include <string>

#include "text.h"
#include "win32.h"

using namespace brevora;

namespace {

TEST(HttpUrl, AcceptsHttpsAnywhereAndHttpOnlyOnLoopback) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    uint16_t port;
    const char* target;
  };
  const Case accepted[] = {
      {"https://api.example.com/api/v1/x?a=1", true, "api.example.com", 443, "/api/v1/x?a=1"},
      {"HTTPS://API.Example.com", true, "api.example.com", 443, "/"},
      {"https://example.com:8443?q=%2F", true, "example.com", 8443, "/?q=%2F"},
      {"https://example.com/a#fragment", true, "example.com", 443, "/a"},
      {"http://127.0.0.1:5000/v1/token?key=abc", false, "127.0.0.1", 5000, "/v1/token?key=abc"},
      {"http://localhost/", false, "localhost", 80, "/"},
      {"http://LocalHost:81", false, "localhost", 81, "/"},
      {"http://[::1]:9000/x", false, "::1", 9000, "/x"},
  };
  for (const Case& c : accepted) {
    Result<ParsedUrl> url = parse_http_url(c.url);
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.error().full_message();
    EXPECT_EQ(url->secure, c.secure) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
  }

  struct Refusal {
    const char* url;
    const char* why;
  };
  const Refusal refused[] = {
      {"http://example.com/x", "plain http is allowed only for a loopback host"},
      {"http://127.0.0.2/x", "plain http is allowed only for a loopback host"},
      {"http://10.0.0.1:8080/", "plain http is allowed only for a loopback host"},
      {"http://localhost.example.com/", "plain http is allowed only for a loopback host"},
      {"ftp://example.com/", "unsupported scheme"},
      {"example.com/x", "not an absolute"},
      {"https:///x", "no host"},
      {"https://user:pw@example.com/", "credentials"},
      {"http://user@127.0.0.1/", "credentials"},
      {"https://example.com:0/", "bad port"},
      {"https://example.com:70000/", "bad port"},
      {"https://example.com:8a/", "bad port"},
      {"https://exa mple.com/", "space, control or non-ASCII"},
      {"https://example.com/a b", "space, control or non-ASCII"},
      {"https://example.com/a\r\nX-Injected: 1", "space, control or non-ASCII"},
      {"https://example.com/caf\xc3\xa9", "space, control or non-ASCII"},
      {"https://[::1/", "unclosed"},
  };
  for (const Refusal& c : refused) {
    Result<ParsedUrl> url = parse_http_url(c.url);
    ASSERT_FALSE(url.ok()) << c.url;
    EXPECT_TRUE(contains(url.error().message(), c.why)) << c.url << ": " << url.error().message();
    EXPECT_TRUE(url.error().message().starts_with("Invalid URL: ")) << url.error().message();
  }
}

TEST(HttpUrl, LoopbackHosts) {
  for (const char* host : {"127.0.0.1", "localhost", "LOCALHOST", "::1", "[::1]"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"127.0.0.2", "localhost.", "0.0.0.0", "::", "example.com", ""})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

class ServiceBaseTest : public ::testing::Test {
 protected:
  static constexpr const char* kVariable = "BREVORA_TEST_SERVICE_BASE";
  static constexpr const char* kBuiltIn = "https://api.example.com";
  void TearDown() override { SetEnvironmentVariableW(L"BREVORA_TEST_SERVICE_BASE", nullptr); }
};

TEST_F(ServiceBaseTest, OverrideIsUsedOnlyWhenAcceptable) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, kBuiltIn},
      {"", kBuiltIn},
      {"   ", kBuiltIn},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"http://localhost:5000/", "http://localhost:5000"},
      {" https://staging.example.com/api/v1// ", "https://staging.example.com/api/v1"},
      {"http://staging.example.com", kBuiltIn},
      {"http://192.168.1.10:5000", kBuiltIn},
      {"ftp://127.0.0.1", kBuiltIn},
      {"not an address", kBuiltIn},
      {"https://example.com/x?key=1", kBuiltIn},
      {"https://example.com/#top", kBuiltIn},
      {"https://user:secret@example.com", kBuiltIn},
  };
  for (const Case& c : cases) {
    if (c.value) {
      set_env(kVariable, *c.value);
    } else {
      SetEnvironmentVariableW(L"BREVORA_TEST_SERVICE_BASE", nullptr);
    }
    EXPECT_EQ(service_base(kVariable, kBuiltIn), c.expected) << (c.value ? *c.value : "<unset>");
  }
}

TEST(HttpEncoding, PercentEncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percent_encode(""), "");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a b/c?d=e&f+g%h#i"), "a%20b%2Fc%3Fd%3De%26f%2Bg%25h%23i");
  EXPECT_EQ(percent_encode("{5E1F-AB}"), "%7B5E1F-AB%7D");
  EXPECT_EQ(percent_encode("caf\xc3\xa9"), "caf%C3%A9");
  EXPECT_EQ(percent_encode(std::string("\0\x7f\xff", 3)), "%00%7F%FF");
}

TEST(HttpEncoding, FormEncodingOfFieldsInOrder) {
  EXPECT_EQ(form_encode({}), "");
  EXPECT_EQ(form_encode({{"grant_type", "refresh_token"}, {"refresh_token", "AMf-vB_x.y*z"}}),
            "grant_type=refresh_token&refresh_token=AMf-vB_x.y*z");
  EXPECT_EQ(form_encode({{"a b", "c d+e/f=g&h~"}}), "a+b=c+d%2Be%2Ff%3Dg%26h%7E");
  EXPECT_EQ(form_encode({{"empty", ""}, {"utf8", "\xc3\xa9"}}), "empty=&utf8=%C3%A9");
}

TEST(HttpResponseTexts, StatusTextUsesTheStandardPhrase) {
  struct Case {
    int status;
    const char* text;
  };
  const Case cases[] = {{200, "200 OK"},
                        {201, "201 Created"},
                        {401, "401 Unauthorized"},
                        {404, "404 Not Found"},
                        {429, "429 Too Many Requests"},
                        {500, "500 Internal Server Error"},
                        {503, "503 Service Unavailable"},
                        {299, "299 <unknown status code>"},
                        {799, "799 <unknown status code>"}};
  for (const Case& c : cases) {
    HttpResponse response;
    response.status = c.status;
    response.reason = "Whatever The Server Said";
    EXPECT_EQ(response.status_text(), c.text);
  }
  HttpResponse ok;
  ok.status = 204;
  EXPECT_TRUE(ok.is_success());
  ok.status = 300;
  EXPECT_FALSE(ok.is_success());
}

TEST(HttpResponseTexts, HeadersAreFoundWithoutRegardToCase) {
  HttpResponse response;
  response.headers = {
      {"Content-Type", "application/json"}, {"content-length", "1234"}, {"X-Twice", "first"}, {"x-twice", "second"}};
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.header("X-TWICE"), "first");
  EXPECT_EQ(response.header("Missing"), std::nullopt);
  EXPECT_EQ(response.content_length(), 1234u);
  response.headers = {{"Content-Length", "12x"}};
  EXPECT_EQ(response.content_length(), std::nullopt);
}

TEST(HttpClientRefusals, NothingIsSentForRefusedRequests) {
  Result<HttpClient> client = HttpClient::create();
  ASSERT_TRUE(client.ok()) << client.error().full_message();
  EXPECT_EQ(client->options().timeout, kDefaultHttpTimeout);

  struct Case {
    HttpRequest request;
    const char* words;
  };
  HttpRequest injected{"GET", "http://127.0.0.1:1/x", {{"X-Token", "a\r\nEvil: 1"}}, "", std::nullopt};
  HttpRequest bad_name{"GET", "http://127.0.0.1:1/x", {{"Bad Name", "v"}}, "", std::nullopt};
  HttpRequest bad_method{"GE T", "http://127.0.0.1:1/x", {}, "", std::nullopt};
  HttpRequest plain_remote{"POST", "http://example.com/api", {}, "{}", std::nullopt};
  const Case cases[] = {
      {plain_remote, "loopback"}, {injected, "line break"}, {bad_name, "bad header name"}, {bad_method, "bad method"}};
  for (const Case& c : cases) {
    HttpResult<HttpResponse> response = client->send(c.request);
    ASSERT_FALSE(response.ok()) << c.words;
    EXPECT_EQ(response.kind(), HttpErrorKind::InvalidRequest) << c.words;
    EXPECT_FALSE(response.is_connect());
    EXPECT_TRUE(contains(response.error().message(), c.words)) << response.error().message();
  }
}

}  // namespace
