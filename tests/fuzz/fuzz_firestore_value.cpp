// Typed values as the cloud service sends them: any JSON gives a value or an
// error, a value written in the wire form reads back equal, and times and
// numbers read from text print back to the same value.
#include <string>

#include <nlohmann/json.hpp>

#include "firestore_value.h"
#include "fuzz_support.h"

using namespace brevora;

namespace {

void check_wire_round_trip(const FirestoreValue& value) {
  auto wire = firestore_value_to_wire_json(value);
  if (!wire) return;  // an Integer whose text is not a number has no wire form
  auto again = read_firestore_value(*wire);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == value);
  (void)firestore_value_to_json(value);
}

void check_text_readers(std::string_view text) {
  if (auto time = parse_rfc3339(text)) {
    FUZZ_CHECK(time->nanos < 1'000'000'000u);
    const std::string printed = format_rfc3339(*time);
    auto again = parse_rfc3339(printed);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *time);
  }
  if (auto number = parse_int64_text(text)) FUZZ_CHECK(parse_int64_text(std::to_string(*number)) == number);
  if (auto number = parse_u8_text(text)) FUZZ_CHECK(parse_u8_text(std::to_string(*number)) == number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_text_readers(text);

  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return 0;
  if (auto value = read_firestore_value(json)) check_wire_round_trip(*value);
  if (auto fields = read_firestore_fields(json)) {
    if (auto wire = firestore_fields_to_wire_json(*fields)) {
      auto again = read_firestore_fields(*wire);
      FUZZ_CHECK(again.ok());
      FUZZ_CHECK(*again == *fields);
    }
    (void)firestore_fields_to_json(*fields);
  }
  if (auto fields = json_to_firestore_fields(json)) {
    auto wire = firestore_fields_to_wire_json(*fields);
    FUZZ_CHECK(wire.ok());
    auto again = read_firestore_fields(*wire);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *fields);
  }
  return 0;
}
