// Firestore typed values and the times inside cloud records.
//
// On the wire every field of a document is a one-key JSON object naming its
// type ({"stringValue": "x"}); the rest of the program thinks in plain JSON
// records. This unit converts between the two, and reads the wire form as the
// service really sends it: empty maps and arrays without their inner key,
// documents without "fields", doubles as integers or as "NaN"/"Infinity".
// Nothing here throws; failures are Error values with fixed texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock.h"
#include "result.h"

namespace brevora {

enum class FirestoreType : uint8_t {
  Null = 0,
  Boolean,
  Integer,
  Double,
  Timestamp,
  String,
  Bytes,
  Reference,
  GeoPoint,
  Array,
  Map,
};

struct FirestoreValue;
// Keys in ascending byte order, as every JSON object the program builds.
using FirestoreFields = std::map<std::string, FirestoreValue>;

struct FirestoreValue {
  FirestoreType type = FirestoreType::Null;
  bool boolean = false;
  double number = 0;     // Double; the latitude of a GeoPoint
  double longitude = 0;  // GeoPoint
  // Integer (its decimal text, unchecked), Timestamp, String, Bytes, Reference.
  std::string text;
  std::vector<FirestoreValue> values;  // Array
  FirestoreFields fields;              // Map

  static FirestoreValue null() { return {}; }
  static FirestoreValue boolean_value(bool b);
  static FirestoreValue integer(std::string digits);
  static FirestoreValue integer(int64_t value);
  static FirestoreValue double_value(double d);
  static FirestoreValue timestamp(std::string text);
  static FirestoreValue string(std::string text);
  static FirestoreValue bytes(std::string text);
  static FirestoreValue reference(std::string text);
  static FirestoreValue geo_point(double latitude, double longitude);
  static FirestoreValue array(std::vector<FirestoreValue> values);
  static FirestoreValue map(FirestoreFields fields);

  bool is_string() const { return type == FirestoreType::String; }
  bool operator==(const FirestoreValue& other) const;
};

// ---- Plain JSON <-> typed values ------------------------------------------------

// Error: "Top-level value must be an object".
Result<FirestoreFields> json_to_firestore_fields(const nlohmann::json& json);
// Integers within signed 64 bits become Integer, larger unsigned ones the
// nearest Double; floating-point numbers stay Double; strings stay String.
FirestoreValue json_to_firestore_value(const nlohmann::json& json);

// The wire form. Arrays always carry "values" and maps "fields"; a double
// that is not finite is written as the service writes it ("NaN", "Infinity").
Result<nlohmann::json> firestore_value_to_wire_json(const FirestoreValue& value);
Result<nlohmann::json> firestore_fields_to_wire_json(const FirestoreFields& fields);

// Plain JSON. Error: "Invalid integer value" (the parse failure beneath).
// A double that is not finite has no JSON form and gives null.
Result<nlohmann::json> firestore_value_to_json(const FirestoreValue& value);
Result<nlohmann::json> firestore_fields_to_json(const FirestoreFields& fields);

// ---- Reading the wire form -------------------------------------------------------

Result<FirestoreValue> read_firestore_value(const nlohmann::json& json);
// "invalid type: <what was found>, expected <expectation>", for any JSON
// value read where another was wanted.
Error json_type_error(const nlohmann::json& found, std::string_view expectation);
// A fields map; a JSON value that is not an object is a type error.
Result<FirestoreFields> read_firestore_fields(const nlohmann::json& json);

// A signed 64-bit decimal: optional sign, digits only.
std::optional<int64_t> parse_int64_text(std::string_view text);
// An unsigned 8-bit decimal: optional "+", digits only, 0 to 255.
std::optional<uint8_t> parse_u8_text(std::string_view text);

// ---- Times --------------------------------------------------------------------

// Cloud documents carry their times as RFC 3339 texts (parse_rfc3339 and
// format_rfc3339 beside UtcTime).
using CloudTime = UtcTime;

CloudTime cloud_now();
// Whole seconds of b - a, truncated toward zero.
int64_t whole_seconds_between(CloudTime a, CloudTime b);

}  // namespace brevora
