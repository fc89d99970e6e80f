// Usage events reported to the maker's web service: start-up, shutdown,
// sign-in, sign-out and forced sign-out. Reporting never delays or fails the
// caller; an event that cannot be sent is lost.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace brevora {

// The request body: appId, eventType, metadata (only when given), version,
// keys in ascending byte order.
nlohmann::json usage_event_body(const std::string& event_type, const std::optional<nlohmann::json>& metadata);

// The task body: sends one event and only logs what happened.
void send_usage_event(const std::string& id_token, const std::string& event_type,
                      const std::optional<nlohmann::json>& metadata);

// track_usage (auth.h) hands send_usage_event to the async runtime.

// Waits until every event handed to the runtime so far has been sent (or
// failed), at most `limit`. A process that is about to end calls it, or its
// last events would be lost with the worker threads. True when none is left.
bool wait_for_usage_events(std::chrono::milliseconds limit);

}  // namespace brevora
