/*
 * Sends usage events to the maker's web service on the async runtime and keeps a count of those
 * still under way. track_usage raises the count and spawns a task; the task sends its event
 * through send_usage_event, lowers the count and wakes any waiter. wait_for_usage_events blocks on
 * that shared count, so a process that is ending can give its last events time to leave. Send
 * failures end in the debug log and do not reach the caller.
 */
#include "usage_events.h"

#include <condition_variable>
#include <mutex>

#include "auth.h"
#include "auth_api.h"
#include "logging.h"
#include "runtime.h"
#include "text.h"

namespace brevora {

using nlohmann::json;

json usage_event_body(const std::string& event_type, const std::optional<json>& metadata) {
  json body = json::object();
  body["appId"] = "Brevora";
  body["eventType"] = event_type;
  if (metadata) body["metadata"] = *metadata;
  body["version"] = std::string(kBrevoraVersion);
  return body;
}

void send_usage_event(const std::string& id_token, const std::string& event_type, const std::optional<json>& metadata) {
  auto failed = [&](const Error& error) {
    log_debug("Usage tracking failed for event '" + event_type + "': " + error.full_message());
  };
  auto client = maker_api_client(kShortRequestLimit);
  if (!client) return failed(Error("Failed to create HTTP client for usage tracking", client.error()));
  const std::string url = maker_web_base() + "/api/v1/apps/track-usage";
  log_debug("Tracking usage: event_type=" + event_type + ", url=" + url);
  HttpRequest request = maker_api_request("POST", url, &id_token);
  request.body = json_text(usage_event_body(event_type, metadata));
  log_debug("Usage tracking request body: " + request.body);

  auto answer = send_api_request(*client, request);
  if (!answer) return failed(Error("Failed to send usage tracking request", answer.error()));
  const HttpResponse& response = answer->response;
  log_debug("Usage tracking response status: " + std::to_string(response.status));
  if (response.is_success()) {
    // A success status whose body is missing, unparsable or without a "success" key ends quietly.
    // A value that is not a boolean, such as 1, is logged as success=false.
    const auto parsed = answer->body() ? parse_json_lenient(*answer->body()) : std::nullopt;
    if (!parsed || !parsed->is_object() || !parsed->contains("success")) return;
    const json& flag = (*parsed)["success"];
    if (flag.is_boolean() && flag.get<bool>())
      log_debug("Usage tracking successful for event '" + event_type + "'");
    else
      log_debug("Usage tracking returned success=false for event '" + event_type + "'");
    return;
  }
  log_debug("Usage tracking error response: " + (answer->body() ? *answer->body() : std::string("Unknown error")));
}

namespace {

struct InFlight {
  std::mutex mutex;
  std::condition_variable done;
  int count = 0;
};

InFlight& in_flight() {
  static InFlight* events = new InFlight;  // never destroyed: workers may outlive static destruction
  return *events;
}

}  // namespace

void track_usage(const std::string& id_token, const std::string& event_type, std::optional<json> metadata) {
  {
    // Counted before the task is spawned, so a wait that starts right after this call already
    // includes the event.
    std::lock_guard lock(in_flight().mutex);
    ++in_flight().count;
  }
  // The task owns copies: the caller's texts may be gone when it runs.
  runtime_handle().spawn([token = SecretString(id_token), event_type, metadata = std::move(metadata)] {
    send_usage_event(token.str(), event_type, metadata);
    std::lock_guard lock(in_flight().mutex);
    --in_flight().count;
    in_flight().done.notify_all();
  });
}

bool wait_for_usage_events(std::chrono::milliseconds limit) {
  // The predicate is tested before sleeping and after each wake-up, so a count of zero returns
  // true at once. If the limit passes with events still under way, the result is false.
  std::unique_lock lock(in_flight().mutex);
  return in_flight().done.wait_for(lock, limit, [] { return in_flight().count == 0; });
}

}  // namespace brevora
