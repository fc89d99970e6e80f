/*
 * Converts Firestore values between three shapes: plain JSON, the typed FirestoreValue, and the
 * wire form, in which each value is an object with one member naming its type. Writing goes from
 * plain JSON through typed values to the wire, reading goes the other way, and arrays and maps are
 * handled by recursion. An error anywhere inside a value fails the whole conversion. Integers stay
 * decimal text until they are turned into plain JSON, and doubles that are not finite need special
 * treatment in each direction. The small parsers for integer text and the time difference at the
 * end stand apart from this.
 */
#include "firestore_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "strict_json.h"

namespace brevora {

using nlohmann::json;

// ---- Construction ----------------------------------------------------------------

namespace {
FirestoreValue with_type(FirestoreType type) {
  FirestoreValue v;
  v.type = type;
  return v;
}
// Integer, timestamp, string, bytes and reference values all keep their content in `text`; only
// `type` tells them apart.
FirestoreValue with_text(FirestoreType type, std::string text) {
  FirestoreValue v = with_type(type);
  v.text = std::move(text);
  return v;
}
}  // namespace

FirestoreValue FirestoreValue::boolean_value(bool b) {
  FirestoreValue v = with_type(FirestoreType::Boolean);
  v.boolean = b;
  return v;
}
// The digits are stored unchecked. Text that is no valid integer is noticed only when
// firestore_value_to_json parses it.
FirestoreValue FirestoreValue::integer(std::string digits) {
  return with_text(FirestoreType::Integer, std::move(digits));
}
FirestoreValue FirestoreValue::integer(int64_t value) { return integer(std::to_string(value)); }
FirestoreValue FirestoreValue::double_value(double d) {
  FirestoreValue v = with_type(FirestoreType::Double);
  v.number = d;
  return v;
}
FirestoreValue FirestoreValue::timestamp(std::string text) {
  return with_text(FirestoreType::Timestamp, std::move(text));
}
FirestoreValue FirestoreValue::string(std::string text) { return with_text(FirestoreType::String, std::move(text)); }
FirestoreValue FirestoreValue::bytes(std::string text) { return with_text(FirestoreType::Bytes, std::move(text)); }
FirestoreValue FirestoreValue::reference(std::string text) {
  return with_text(FirestoreType::Reference, std::move(text));
}
// Latitude shares `number` with the Double type, so code that reads `number` has to look at `type`
// first.
FirestoreValue FirestoreValue::geo_point(double latitude, double longitude) {
  FirestoreValue v = with_type(FirestoreType::GeoPoint);
  v.number = latitude;
  v.longitude = longitude;
  return v;
}
FirestoreValue FirestoreValue::array(std::vector<FirestoreValue> values) {
  FirestoreValue v = with_type(FirestoreType::Array);
  v.values = std::move(values);
  return v;
}
FirestoreValue FirestoreValue::map(FirestoreFields fields) {
  FirestoreValue v = with_type(FirestoreType::Map);
  v.fields = std::move(fields);
  return v;
}

namespace {
// NaN is unequal to itself under ==. Counting two NaNs as equal lets a value equal its own copy.
bool same_double(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }
}  // namespace

// Compares only the members that belong to the type and ignores the rest. Different types are
// never equal, so integer 1 and double 1.0 differ.
bool FirestoreValue::operator==(const FirestoreValue& other) const {
  if (type != other.type) return false;
  switch (type) {
    case FirestoreType::Null:
      return true;
    case FirestoreType::Boolean:
      return boolean == other.boolean;
    case FirestoreType::Double:
      return same_double(number, other.number);
    case FirestoreType::GeoPoint:
      return same_double(number, other.number) && same_double(longitude, other.longitude);
    case FirestoreType::Array:
      return values == other.values;
    case FirestoreType::Map:
      return fields == other.fields;
    // Covers the types kept as text, which compare character by character: the integers "1" and
    // "01" are not equal, nor are two spellings of one time.
    default:
      return text == other.text;
  }
}

// ---- Plain JSON -> typed values --------------------------------------------------

FirestoreValue json_to_firestore_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return FirestoreValue::null();
    case json::value_t::boolean:
      return FirestoreValue::boolean_value(value.get<bool>());
    case json::value_t::number_integer:
      return FirestoreValue::integer(value.get<int64_t>());
    // The parser gives non-negative whole numbers this type, so ordinary counts arrive here too.
    // Up to 9223372036854775807 they stay integers; 9223372036854775808 no longer fits in 64
    // signed bits and becomes a double, which can lose low digits of such large numbers.
    case json::value_t::number_unsigned: {
      uint64_t u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return FirestoreValue::integer(static_cast<int64_t>(u));
      return FirestoreValue::double_value(static_cast<double>(u));
    }
    // A number written with a fraction or exponent stays a double even when it is whole, so 1.0
    // does not become an integer.
    case json::value_t::number_float:
      return FirestoreValue::double_value(value.get<double>());
    // The content is not inspected: text that looks like a time still becomes a string value, not
    // a timestamp.
    case json::value_t::string:
      return FirestoreValue::string(value.get<std::string>());
    case json::value_t::array: {
      std::vector<FirestoreValue> values;
      values.reserve(value.size());
      for (const json& element : value) values.push_back(json_to_firestore_value(element));
      return FirestoreValue::array(std::move(values));
    }
    case json::value_t::object: {
      FirestoreFields fields;
      for (auto it = value.begin(); it != value.end(); ++it) fields[it.key()] = json_to_firestore_value(it.value());
      return FirestoreValue::map(std::move(fields));
    }
    default:
      return FirestoreValue::null();  // binary and discarded never come from our parser
  }
}

// A document is a set of named fields, so an array or a single value is refused at this level,
// although json_to_firestore_value accepts both further down.
Result<FirestoreFields> json_to_firestore_fields(const json& value) {
  if (!value.is_object()) return Error("Top-level value must be an object");
  FirestoreFields fields;
  for (auto it = value.begin(); it != value.end(); ++it) fields[it.key()] = json_to_firestore_value(it.value());
  return fields;
}

// ---- Typed values -> wire form ---------------------------------------------------

namespace {
// JSON has no notation for these numbers, and the library would write them as null. The strings
// are the ones read_double turns back into numbers.
json wire_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return d;
}
}  // namespace

// Calls firestore_value_to_wire_json for each field, which calls back here for maps, so nesting is
// followed to its end. The first error is returned and the partly built object dropped.
Result<json> firestore_fields_to_wire_json(const FirestoreFields& fields) {
  json out = json::object();
  for (const auto& [name, field] : fields) {
    auto wire = firestore_value_to_wire_json(field);
    if (!wire) return std::move(wire).error();
    out[name] = std::move(*wire);
  }
  return out;
}

Result<json> firestore_value_to_wire_json(const FirestoreValue& value) {
  switch (value.type) {
    case FirestoreType::Null:
      return json{{"nullValue", nullptr}};
    case FirestoreType::Boolean:
      return json{{"booleanValue", value.boolean}};
    case FirestoreType::Integer:
      // The digits go out as a JSON string, exactly as stored, so large integers do not pass
      // through a double and lose precision.
      return json{{"integerValue", value.text}};
    case FirestoreType::Double:
      return json{{"doubleValue", wire_double(value.number)}};
    case FirestoreType::Timestamp:
      return json{{"timestampValue", value.text}};
    case FirestoreType::String:
      return json{{"stringValue", value.text}};
    case FirestoreType::Bytes:
      return json{{"bytesValue", value.text}};
    case FirestoreType::Reference:
      return json{{"referenceValue", value.text}};
    case FirestoreType::GeoPoint:
      return json{
          {"geoPointValue", {{"latitude", wire_double(value.number)}, {"longitude", wire_double(value.longitude)}}}};
    case FirestoreType::Array: {
      json values = json::array();
      for (const FirestoreValue& element : value.values) {
        auto wire = firestore_value_to_wire_json(element);
        if (!wire) return std::move(wire).error();
        values.push_back(std::move(*wire));
      }
      // An empty array is written with an empty "values" list; read_array also accepts the member
      // being left out.
      return json{{"arrayValue", {{"values", std::move(values)}}}};
    }
    case FirestoreType::Map: {
      auto fields = firestore_fields_to_wire_json(value.fields);
      if (!fields) return std::move(fields).error();
      return json{{"mapValue", {{"fields", std::move(*fields)}}}};
    }
  }
  // Reached only when `type` holds none of the values handled above.
  return json{{"nullValue", nullptr}};
}

// ---- Typed values -> plain JSON --------------------------------------------------

std::optional<int64_t> parse_int64_text(std::string_view text) {
  // A leading plus is removed because from_chars does not accept one: "+42" gives 42, while "++42"
  // is refused by the next check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Both tests are needed: `ec` reports text without digits and numbers out of range, while `ptr`
  // shows leftovers, as in "12x", where parsing stops successfully after 12.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Accepts digits with an optional leading plus. Leading zeros do no harm, so "007" gives 7; a
// minus sign or a blank gives no value.
std::optional<uint8_t> parse_u8_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so `value` cannot overflow on long input. For "256" it goes 2, 25,
    // 256 and stops here; "255" passes.
    if (value > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

namespace {
// Plain JSON output has no place for NaN or the infinities, so they become null. That cannot be
// undone: converting back yields a null value, not a double.
json plain_double(double d) {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

// Works out the reason after parse_int64_text has failed, so text made up of digits alone can only
// have been out of range: "9223372036854775808" gets the 64-bit reason, "12x" the one about a
// character.
Error integer_parse_error(std::string_view text) {
  std::string digits = text.empty() || text.front() != '+' ? std::string(text) : std::string(text.substr(1));
  bool all_digits = !digits.empty();
  size_t start = !digits.empty() && digits.front() == '-' ? 1 : 0;
  // A lone "-" has nothing after the sign; without this test the loop would not run and the text
  // would count as all digits.
  if (start == digits.size()) all_digits = false;
  for (size_t i = start; i < digits.size(); ++i)
    if (digits[i] < '0' || digits[i] > '9') all_digits = false;
  const char* reason = text.empty() ? "the text is empty"
                       : all_digits ? "the number does not fit in 64 bits"
                                    : "a character is not a digit";
  return Error("Invalid integer value", Error(reason));
}
}  // namespace

Result<json> firestore_fields_to_json(const FirestoreFields& fields) {
  json out = json::object();
  for (const auto& [name, field] : fields) {
    auto plain = firestore_value_to_json(field);
    if (!plain) return std::move(plain).error();
    out[name] = std::move(*plain);
  }
  return out;
}

// Gives up the type names: a map becomes a plain object and an array a plain list. Only malformed
// integer text makes it fail, at whatever depth it sits.
Result<json> firestore_value_to_json(const FirestoreValue& value) {
  switch (value.type) {
    case FirestoreType::Null:
      return json(nullptr);
    case FirestoreType::Boolean:
      return json(value.boolean);
    // The wire reader accepts any string as an integer, so this is where its content is first
    // checked.
    case FirestoreType::Integer: {
      auto parsed = parse_int64_text(value.text);
      if (!parsed) return integer_parse_error(value.text);
      return json(*parsed);
    }
    case FirestoreType::Double:
      return plain_double(value.number);
    // These four types all become plain strings. Sending the result back through
    // json_to_firestore_value makes each of them a string value, so callers that need the type
    // must keep the FirestoreValue.
    case FirestoreType::Timestamp:
    case FirestoreType::String:
    case FirestoreType::Bytes:
    case FirestoreType::Reference:
      return json(value.text);
    case FirestoreType::GeoPoint:
      return json{{"latitude", plain_double(value.number)}, {"longitude", plain_double(value.longitude)}};
    case FirestoreType::Array: {
      json out = json::array();
      for (const FirestoreValue& element : value.values) {
        auto plain = firestore_value_to_json(element);
        if (!plain) return std::move(plain).error();
        out.push_back(std::move(*plain));
      }
      return out;
    }
    case FirestoreType::Map:
      return firestore_fields_to_json(value.fields);
  }
  return json(nullptr);
}

// ---- Reading the wire form -------------------------------------------------------

namespace {

// Used for error texts. With the replace handler, invalid UTF-8 is written as a replacement
// character, where the default handler would throw.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

Error json_type_error(const json& found, std::string_view expectation) {
  return Error(invalid_json_type(describe_json_found(found), expectation));
}

namespace {

constexpr const char* kValueExpectation = "a Firestore value object";

// Takes whole numbers as well as fractions, so a double sent as 5 is read as 5.0.
std::optional<double> read_number(const json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

// The service writes doubles that are not finite as these strings.
std::optional<double> read_double(const json& value) {
  if (auto n = read_number(value)) return n;
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// The caller passes the error text, so the message names the wire member that was wrong.
Result<FirestoreValue> read_text(const json& value, FirestoreType type, const char* message) {
  if (!value.is_string()) return Error(message);
  return with_text(type, value.get<std::string>());
}

Result<FirestoreValue> read_geo_point(const json& value) {
  if (!value.is_object()) return Error("geoPointValue must be an object");
  auto lat = value.find("latitude");
  // A missing coordinate and one of the wrong type both end up empty here and share one error.
  std::optional<double> latitude = lat == value.end() ? std::nullopt : read_double(*lat);
  if (!latitude) return Error("geoPointValue.latitude must be a number");
  auto lon = value.find("longitude");
  std::optional<double> longitude = lon == value.end() ? std::nullopt : read_double(*lon);
  if (!longitude) return Error("geoPointValue.longitude must be a number");
  return FirestoreValue::geo_point(*latitude, *longitude);
}

Result<FirestoreValue> read_array(const json& value) {
  if (!value.is_object()) return Error("arrayValue must be an object");
  std::vector<FirestoreValue> values;
  auto it = value.find("values");
  // A missing or null "values" means an empty array, not an error.
  if (it == value.end() || it->is_null()) return FirestoreValue::array({});
  if (!it->is_array()) return Error("arrayValue.values must be an array, got: " + compact(*it));
  for (const json& element : *it) {
    auto read = read_firestore_value(element);
    // Each level adds its own prefix, so an error two arrays deep carries this text twice, with
    // the innermost cause last.
    if (!read) return Error("Failed to deserialize array value: " + read.error().message());
    values.push_back(std::move(*read));
  }
  return FirestoreValue::array(std::move(values));
}

Result<FirestoreValue> read_map(const json& value) {
  if (!value.is_object()) return Error("mapValue must be an object");
  auto it = value.find("fields");
  // The service leaves "fields" out of an empty map.
  if (it == value.end() || it->is_null()) return FirestoreValue::map({});
  // Stricter than the missing or null case: any other type is an error, so damaged data is not
  // taken for an empty map.
  if (!it->is_object()) return Error("mapValue.fields must be an object");
  FirestoreFields fields;
  for (auto member = it->begin(); member != it->end(); ++member) {
    auto read = read_firestore_value(member.value());
    if (!read) return Error("Failed to deserialize map value: " + read.error().message());
    fields[member.key()] = std::move(*read);
  }
  return FirestoreValue::map(std::move(fields));
}

}  // namespace

// Expects an object with exactly one member, whose key names the type and whose value is the
// content: {"integerValue": "5"} gives integer 5. The two size checks have to come first, because
// taking the first member of an empty object is not valid.
Result<FirestoreValue> read_firestore_value(const json& value) {
  if (!value.is_object()) return json_type_error(value, kValueExpectation);
  if (value.empty()) return Error(std::string("invalid length 0, expected ") + kValueExpectation);
  if (value.size() > 1) return Error(std::string("invalid length 2, expected ") + kValueExpectation);
  const std::string& key = value.begin().key();
  const json& member = value.begin().value();
  if (key == "nullValue") {
    if (!member.is_null()) return Error("nullValue must be null");
    return FirestoreValue::null();
  }
  if (key == "booleanValue") {
    if (!member.is_boolean()) return Error("booleanValue must be a boolean");
    return FirestoreValue::boolean_value(member.get<bool>());
  }
  // Only the string form is accepted here; {"integerValue": 5} is an error.
  if (key == "integerValue") return read_text(member, FirestoreType::Integer, "integerValue must be a string");
  if (key == "doubleValue") {
    auto d = read_double(member);
    if (!d) return Error("doubleValue must be a number");
    return FirestoreValue::double_value(*d);
  }
  if (key == "timestampValue") return read_text(member, FirestoreType::Timestamp, "timestampValue must be a string");
  if (key == "stringValue") return read_text(member, FirestoreType::String, "stringValue must be a string");
  if (key == "bytesValue") return read_text(member, FirestoreType::Bytes, "bytesValue must be a string");
  if (key == "referenceValue") return read_text(member, FirestoreType::Reference, "referenceValue must be a string");
  if (key == "geoPointValue") return read_geo_point(member);
  if (key == "arrayValue") return read_array(member);
  if (key == "mapValue") return read_map(member);
  // A type name not listed above is refused instead of being read as null, so a document holding
  // one counts as unreadable and its content is not silently lost.
  return Error("unknown field `" + key +
               "`, expected one of `nullValue`, `booleanValue`, `integerValue`, `doubleValue`, `timestampValue`, "
               "`stringValue`, `bytesValue`, `referenceValue`, `geoPointValue`, `arrayValue`, `mapValue`");
}

// Reads a document's top-level fields. Unlike read_map, it passes a field's error on without a
// prefix and does not accept null.
Result<FirestoreFields> read_firestore_fields(const json& value) {
  if (!value.is_object()) return json_type_error(value, "a map of Firestore values");
  FirestoreFields fields;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto read = read_firestore_value(it.value());
    if (!read) return std::move(read).error();
    fields[it.key()] = std::move(*read);
  }
  return fields;
}

// ---- Times --------------------------------------------------------------------

int64_t whole_seconds_between(CloudTime a, CloudTime b) {
  // In nanoseconds, then truncated toward zero.
  __int128 delta = (static_cast<__int128>(b.seconds) - a.seconds) * 1'000'000'000 +
                   (static_cast<int64_t>(b.nanos) - static_cast<int64_t>(a.nanos));
  // With a = 10.9 s and b = 12.1 s the difference is 1.2 s, which gives 1; swapped, it gives -1.
  // The result is positive when `b` is later. The 128-bit product keeps distant times from
  // overflowing.
  return static_cast<int64_t>(delta / 1'000'000'000);
}

}  // namespace brevora
