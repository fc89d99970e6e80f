// Drives the HTTP client from the command line for the end-to-end tests,
// which run it under Wine against fake servers on 127.0.0.1 and read the one
// JSON line it prints.
//
//   http_client_helper request --url U [--method M] [--header "Name: value"]...
//                      [--body TEXT] [--timeout-ms N] [--user-agent UA]
//                      [--stream] [--via-bridge]
//   http_client_helper service-base ENV_NAME BUILT_IN
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_dispatch.h"
#include "console.h"
#include "http_client.h"
#include "runtime.h"
#include "win32.h"

using namespace brevora;
using json = nlohmann::json;

namespace {

struct Options {
  HttpRequest request;
  HttpClientOptions client;
  bool stream = false;
  bool via_bridge = false;
};

bool parse_request_options(const std::vector<std::string>& args, Options& options) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    auto next = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    if (flag == "--stream") {
      options.stream = true;
    } else if (flag == "--via-bridge") {
      options.via_bridge = true;
    } else if (const std::string* value = next()) {
      if (flag == "--url") {
        options.request.url = *value;
      } else if (flag == "--method") {
        options.request.method = *value;
      } else if (flag == "--body") {
        options.request.body = *value;
      } else if (flag == "--timeout-ms") {
        options.request.timeout = std::chrono::milliseconds(std::stoll(*value));
      } else if (flag == "--user-agent") {
        options.client.user_agent = *value;
      } else if (flag == "--header") {
        size_t colon = value->find(':');
        if (colon == std::string::npos) return false;
        size_t start = value->find_first_not_of(' ', colon + 1);
        options.request.header(value->substr(0, colon), start == std::string::npos ? "" : value->substr(start));
      } else {
        return false;
      }
    } else {
      return false;
    }
  }
  return !options.request.url.empty();
}

json describe_failure(const HttpError& failure) {
  return {{"ok", false},
          {"kind", std::string(http_error_kind_name(failure.kind))},
          {"is_connect", is_connect_failure(failure.kind)},
          {"message", failure.error.message()},
          {"full_message", failure.error.full_message()}};
}

json describe_response(const HttpResponse& response) {
  json headers = json::array();
  for (const HttpHeader& h : response.headers) headers.push_back({h.name, h.value});
  json out{{"ok", true},
           {"status", response.status},
           {"reason", response.reason},
           {"status_text", response.status_text()},
           {"headers", headers},
           {"body", response.body},
           {"body_length", response.body.size()}};
  if (auto length = response.content_length()) out["content_length"] = *length;
  return out;
}

json perform(const HttpClient& client, const Options& options) {
  if (!options.stream) {
    HttpResult<HttpResponse> response = client.send(options.request);
    return response ? describe_response(*response) : describe_failure(response.failure());
  }
  HttpResult<HttpStream> stream = client.open(options.request);
  if (!stream) return describe_failure(stream.failure());
  HttpResponse response = stream->head();
  int chunks = 0;
  for (;;) {
    HttpResult<std::string> chunk = stream->read_chunk();
    if (!chunk) {
      json out = describe_failure(chunk.failure());
      out["body_so_far"] = response.body.size();
      return out;
    }
    if (chunk->empty()) break;
    ++chunks;
    response.body += *chunk;
  }
  json out = describe_response(response);
  out["chunks"] = chunks;
  return out;
}

int run_request(const std::vector<std::string>& args) {
  Options options;
  if (!parse_request_options(args, options)) {
    write_stderr_line("bad arguments");
    return 2;
  }
  Result<HttpClient> client = HttpClient::create(options.client);
  if (!client) {
    write_stderr_line(client.error().full_message());
    return 1;
  }
  auto started = std::chrono::steady_clock::now();
  json out;
  if (options.via_bridge) {
    // As the main thread does it: the request runs on a worker while this
    // thread keeps serving its messages.
    serve_messages_while_waiting();
    DWORD caller = GetCurrentThreadId();
    DWORD ran_on = 0;
    out = block_on([&] {
      ran_on = GetCurrentThreadId();
      return perform(*client, options);
    });
    out["ran_on_worker"] = ran_on != caller;
  } else {
    out = perform(*client, options);
  }
  out["elapsed_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  write_stdout_line(out.dump(-1, ' ', false, json::error_handler_t::replace));
  return 0;
}

}  // namespace

int main() {
  return command_dispatch::dispatch(process_arguments(),
                                    {
                                        {"request", 0, command_dispatch::kAnyCount, run_request},
                                        {"service-base", 2, 2,
                                         [](const auto& a) {
                                           write_stdout_line(json{{"base", service_base(a[0], a[1])}}.dump());
                                           return 0;
                                         }},
                                    },
                                    "usage: http_client_helper request --url U ... | service-base ENV_NAME BUILT_IN");
}
