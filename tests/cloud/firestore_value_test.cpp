/*
 * Pins down how Firestore data is converted, read and addressed. Plain JSON is turned into typed
 * values, then into wire JSON, and followed back again, with exact error texts for malformed
 * input. Further tests cover whole documents, the URLs and headers built for a client, and the RFC
 * 3339 times stored with the data. Most tests are tables of cases run through one loop, so a new
 * case is usually one new row. The expected texts are compared literally, so rewording a message
 * in the code under test breaks them.
 */
#include "firestore_value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "firestore.h"

using namespace brevora;
using nlohmann::json;

namespace {

// A failed conversion is recorded without ending the test, and null is returned so that the
// caller's comparison can still run without reading an absent value.
json wire(const FirestoreValue& v) {
  auto w = firestore_value_to_wire_json(v);
  EXPECT_TRUE(w.ok());
  return w.ok() ? *w : json();
}

// Expects the read to fail and returns its message. If the read succeeds, the failure is recorded
// with the input and the empty string returned does not match an expected message either.
std::string read_error(const json& j) {
  auto r = read_firestore_value(j);
  EXPECT_FALSE(r.ok()) << j.dump();
  return r.ok() ? std::string() : r.error().message();
}

// Integers travel as decimal strings and keep their type up to 9223372036854775807. One more no
// longer fits a signed 64-bit integer and becomes a double, which may round: 18446744073709551615
// turns into 18446744073709551616.0. A float with a whole value, such as 1.0, stays a double.
TEST(FirestoreValue, PlainJsonBecomesTypedValues) {
  struct Case {
    json plain;
    json wire;
  } cases[] = {
      {nullptr, {{"nullValue", nullptr}}},
      {true, {{"booleanValue", true}}},
      {json(42), {{"integerValue", "42"}}},
      {json(-7), {{"integerValue", "-7"}}},
      {json::parse("9223372036854775807"), {{"integerValue", "9223372036854775807"}}},
      {json::parse("-9223372036854775808"), {{"integerValue", "-9223372036854775808"}}},
      {json::parse("9223372036854775808"), {{"doubleValue", 9223372036854775808.0}}},
      {json::parse("18446744073709551615"), {{"doubleValue", 18446744073709551616.0}}},
      {json(1.0), {{"doubleValue", 1.0}}},
      {json(1.5), {{"doubleValue", 1.5}}},
      {"2025-03-01T14:05:09+00:00", {{"stringValue", "2025-03-01T14:05:09+00:00"}}},
      {json::array(), {{"arrayValue", {{"values", json::array()}}}}},
      {json::object(), {{"mapValue", {{"fields", json::object()}}}}},
      {json{{"a", json::array({1, "x"})}},
       {{"mapValue",
         {{"fields",
           {{"a", {{"arrayValue", {{"values", json::array({{{"integerValue", "1"}}, {{"stringValue", "x"}}})}}}}}}}}}}},
  };
  for (const Case& c : cases) {
    FirestoreValue v = json_to_firestore_value(c.plain);
    EXPECT_EQ(wire(v), c.wire) << c.plain.dump();
    // Checks the type tag itself for floats and for numbers the parser holds as unsigned, which is
    // how it stores the large positive literals. The expected wire key decides which tag is right.
    if (c.plain.is_number_float() || c.plain.is_number_unsigned()) {
      EXPECT_TRUE(c.wire.contains("integerValue") ? v.type == FirestoreType::Integer : v.type == FirestoreType::Double);
    }
  }
}

TEST(FirestoreValue, PatchBodyOfARecordKeepsKeysInByteOrder) {
  auto body = firestore_patch_body(json{{"total_syncs", 3}, {"last_sync_at", nullptr}});
  ASSERT_TRUE(body.ok());
  // Compares the dumped text, so key order counts: last_sync_at comes first although total_syncs
  // was given first. The integer 3 is a quoted string on the wire.
  EXPECT_EQ(body->dump(), R"({"fields":{"last_sync_at":{"nullValue":null},"total_syncs":{"integerValue":"3"}}})");
  // A request body needs named fields at the top, so an array is refused, while an empty object is
  // valid and gives no fields.
  auto refused = firestore_patch_body(json::array({1}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Top-level value must be an object");
  auto empty = json_to_firestore_fields(json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(FirestoreValue, WireFormReadsBackToTheSamePlainJson) {
  // The numbers include both ends of the signed 64-bit range, and the empty array and empty object
  // check that neither is lost or turned into null.
  json plain = json::parse(R"({"n": null, "b": false, "s": "text ü", "i": -9223372036854775808,
      "u": 9223372036854775807, "f": 0.25, "a": [1, [2, {"x": "y"}], []], "o": {"nested": {"deep": true}}, "e": {}})");
  auto fields = json_to_firestore_fields(plain);
  ASSERT_TRUE(fields.ok());
  auto on_wire = firestore_fields_to_wire_json(*fields);
  ASSERT_TRUE(on_wire.ok());
  // Dumping and parsing again sends the fields through real text, as a request would, so number
  // and UTF-8 formatting are covered too.
  auto back = read_firestore_fields(json::parse(on_wire->dump()));
  ASSERT_TRUE(back.ok()) << back.error().message();
  // The typed fields are compared before the plain JSON, which tells a fault in the wire reader
  // from one in the conversion to plain JSON.
  EXPECT_EQ(*back, *fields);
  auto again = firestore_fields_to_json(*back);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, plain);
}

// A value is an object with exactly one known, case-sensitive key, so no key, two keys and
// "StringValue" are all refused. Errors inside containers gain a prefix per level, outermost
// first: a bad integer in an array in a map reads "map value: ... array value: ...".
TEST(FirestoreValue, ReaderRefusesMalformedValuesWithFixedTexts) {
  struct Case {
    const char* wire;
    const char* message;
  } cases[] = {
      {R"("x")", "invalid type: string \"x\", expected a Firestore value object"},
      {R"(5)", "invalid type: integer `5`, expected a Firestore value object"},
      {R"({})", "invalid length 0, expected a Firestore value object"},
      {R"({"stringValue": "a", "nullValue": null})", "invalid length 2, expected a Firestore value object"},
      {R"({"nullValue": 1})", "nullValue must be null"},
      {R"({"booleanValue": "true"})", "booleanValue must be a boolean"},
      {R"({"integerValue": 5})", "integerValue must be a string"},
      {R"({"doubleValue": "1.5"})", "doubleValue must be a number"},
      {R"({"timestampValue": 1})", "timestampValue must be a string"},
      {R"({"stringValue": null})", "stringValue must be a string"},
      {R"({"bytesValue": []})", "bytesValue must be a string"},
      {R"({"referenceValue": {}})", "referenceValue must be a string"},
      {R"({"geoPointValue": 1})", "geoPointValue must be an object"},
      {R"({"geoPointValue": {"longitude": 1}})", "geoPointValue.latitude must be a number"},
      {R"({"geoPointValue": {"latitude": 1}})", "geoPointValue.longitude must be a number"},
      {R"({"arrayValue": []})", "arrayValue must be an object"},
      {R"({"arrayValue": {"values": 5}})", "arrayValue.values must be an array, got: 5"},
      {R"({"arrayValue": {"values": "v"}})", "arrayValue.values must be an array, got: \"v\""},
      {R"({"mapValue": 3})", "mapValue must be an object"},
      {R"({"mapValue": {"fields": []}})", "mapValue.fields must be an object"},
      {R"({"mapValue": {"fields": {"a": {"arrayValue": {"values": [{"integerValue": 1}]}}}}})",
       "Failed to deserialize map value: Failed to deserialize array value: integerValue must be a string"},
      {R"({"StringValue": "x"})",
       "unknown field `StringValue`, expected one of `nullValue`, `booleanValue`, `integerValue`, `doubleValue`, "
       "`timestampValue`, `stringValue`, `bytesValue`, `referenceValue`, `geoPointValue`, `arrayValue`, "
       "`mapValue`"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(json::parse(c.wire)), c.message) << c.wire;
}

// The service leaves empty maps and arrays without their inner key and
// writes some doubles as integers or as strings; none of that may make a
// document unreadable.
TEST(FirestoreValue, ReaderTakesTheServicesOwnForms) {
  // Missing or null "values" and missing "fields" mean empty. An extra key in a geo point is
  // ignored. An integer's text is kept unchecked, so "abc" reads fine here and is refused later,
  // on conversion to plain JSON.
  struct Case {
    const char* wire;
    FirestoreValue expected;
  } cases[] = {
      {R"({"arrayValue": {}})", FirestoreValue::array({})},
      {R"({"arrayValue": {"values": null}})", FirestoreValue::array({})},
      {R"({"mapValue": {}})", FirestoreValue::map({})},
      {R"({"mapValue": {"fields": {}}})", FirestoreValue::map({})},
      {R"({"doubleValue": 3})", FirestoreValue::double_value(3.0)},
      {R"({"doubleValue": "Infinity"})", FirestoreValue::double_value(INFINITY)},
      {R"({"doubleValue": "-Infinity"})", FirestoreValue::double_value(-INFINITY)},
      {R"({"doubleValue": "NaN"})", FirestoreValue::double_value(NAN)},
      {R"({"geoPointValue": {"latitude": 1, "longitude": -2.5, "x": 0}})", FirestoreValue::geo_point(1, -2.5)},
      {R"({"integerValue": "abc"})", FirestoreValue::integer(std::string("abc"))},
      {R"({"mapValue": {"fields": {"m": {"mapValue": {}}, "a": {"arrayValue": {}}}}})",
       FirestoreValue::map({{"m", FirestoreValue::map({})}, {"a", FirestoreValue::array({})}})},
  };
  for (const Case& c : cases) {
    auto read = read_firestore_value(json::parse(c.wire));
    ASSERT_TRUE(read.ok()) << c.wire << ": " << read.error().message();
    // The NaN row needs FirestoreValue's equality to treat two NaNs as equal, which a bare
    // comparison of doubles would not.
    EXPECT_EQ(*read, c.expected) << c.wire;
  }
  // Not finite on the way out too: the service's strings, and null in plain JSON.
  EXPECT_EQ(wire(FirestoreValue::double_value(NAN)), json({{"doubleValue", "NaN"}}));
  // JSON has no way to write infinity, so the conversion succeeds with null instead of failing.
  auto plain = firestore_value_to_json(FirestoreValue::double_value(INFINITY));
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->is_null());
}

// One leading sign is accepted, but the whole text must be a number: a space, a fraction, a second
// sign or empty text is refused. 9223372036854775808 is refused for being one past the maximum,
// not wrapped or turned into a double.
TEST(FirestoreValue, IntegerTextConvertsOnlyWithinSigned64Bits) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"+7", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {" 1", std::nullopt},
      {"1.0", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto plain = firestore_value_to_json(FirestoreValue::integer(std::string(c.text)));
    if (c.value) {
      ASSERT_TRUE(plain.ok()) << c.text;
      EXPECT_EQ(plain->get<int64_t>(), *c.value);
    } else {
      ASSERT_FALSE(plain.ok()) << c.text;
      EXPECT_EQ(plain.error().message(), "Invalid integer value");
      // The fixed message hides the detail, so the underlying error must stay attached as the
      // cause.
      EXPECT_NE(plain.error().cause(), nullptr);
    }
  }
  // Inside a structure the first failing element ends the conversion.
  auto nested = firestore_value_to_json(
      FirestoreValue::map({{"a", FirestoreValue::array({FirestoreValue::integer(std::string("x"))})}}));
  ASSERT_FALSE(nested.ok());
  // Unlike the wire reader, this direction adds no prefix for the enclosing map and array; the
  // inner message comes through unchanged.
  EXPECT_EQ(nested.error().message(), "Invalid integer value");
}

TEST(FirestoreDocumentReader, EmptyDocumentsAndServiceTimes) {
  // The document has no "fields" key at all, which must read as an empty document. Its id is the
  // last segment of the name, and the times stay as the text received.
  auto bare = read_firestore_document(json::parse(
      R"({"name": "projects/p/databases/(default)/documents/users/u/apps/brevora/mappings/x",
          "createTime": "2025-01-02T03:04:05.123456Z", "updateTime": "2025-01-02T03:04:06Z"})"));
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  EXPECT_TRUE(bare->fields.empty());
  EXPECT_EQ(bare->id(), "x");
  EXPECT_EQ(bare->create_time, "2025-01-02T03:04:05.123456Z");
  EXPECT_EQ(bare->update_time, "2025-01-02T03:04:06Z");

  // The name is required, even when fields are present.
  auto nameless = read_firestore_document(json::parse(R"({"fields": {}})"));
  EXPECT_FALSE(nameless.ok());
  auto bad = read_firestore_document(json::parse(R"({"name": "n", "fields": {"a": {"integerValue": 1}}})"));
  ASSERT_FALSE(bad.ok());
  // A bad value directly in the document's fields keeps its bare message; the prefixes appear only
  // for values nested in a map or array.
  EXPECT_EQ(bad.error().message(), "integerValue must be a string");
}

// The {userId} placeholder is replaced by the client's user ID, and each segment is
// percent-escaped on its own so that the slashes survive. Segments that are empty, "." or ".." are
// refused, which covers a doubled or trailing slash too; "..." is an ordinary name and passes.
TEST(FirestoreClientUrls, SegmentsAreEscapedAndTraversalRefused) {
  auto client = create_firestore_client("token", "uid-1");
  ASSERT_TRUE(client.ok()) << client.error().full_message();
  EXPECT_EQ(client->project_id(), "nolmark-works");
  // Built from the client's own base, so the expectations hold when the base address is
  // overridden.
  const std::string root = client->base() + "/v1/projects/nolmark-works/databases/(default)/documents/";
  struct Case {
    const char* path;
    const char* url_tail;  // nullptr: refused
  } cases[] = {
      {"users/{userId}/apps/brevora/mappings", "users/uid-1/apps/brevora/mappings"},
      {"users/{userId}/apps/brevora/mappings/a?b", "users/uid-1/apps/brevora/mappings/a%3Fb"},
      {"users/{userId}/apps/brevora/mappings/50% #x", "users/uid-1/apps/brevora/mappings/50%25%20%23x"},
      {"users/{userId}/apps/brevora/mappings/...", "users/uid-1/apps/brevora/mappings/..."},
      {"users/{userId}/apps/brevora/mappings/..", nullptr},
      {"users/{userId}/apps/brevora/mappings/./x", nullptr},
      {"users//apps", nullptr},
      {"users/{userId}/apps/", nullptr},
  };
  for (const Case& c : cases) {
    auto url = firestore_document_url(*client, c.path);
    if (c.url_tail) {
      ASSERT_TRUE(url.ok()) << c.path;
      EXPECT_EQ(*url, root + c.url_tail);
    } else {
      ASSERT_FALSE(url.ok()) << c.path;
      EXPECT_EQ(url.error().message(), "Invalid path: contains dangerous characters");
    }
  }
  // Escaping works on UTF-8 bytes: the two bytes of one letter become two escapes.
  EXPECT_EQ(*firestore_document_url(*client, "m/\xC3\xBC"), root + "m/%C3%BC");

  // Creating the client accepts this user ID; it is refused when a URL is built, even for a path
  // without the placeholder.
  auto slashed = create_firestore_client("token", "a\\b");
  ASSERT_TRUE(slashed.ok());
  EXPECT_EQ(firestore_document_url(*slashed, "x/y").error().message(), "Invalid user ID: contains path separators");
  // A user ID of ".." would put a parent segment into the path, so the URL is refused although the
  // client was created.
  auto dotted = create_firestore_client("token", "..");
  ASSERT_TRUE(dotted.ok());
  EXPECT_FALSE(firestore_document_url(*dotted, "users/{userId}/x").ok());

  auto headers = firestore_auth_headers(*client);
  ASSERT_TRUE(headers.ok());
  // Count and positions are fixed here: authorization first, then the JSON content type.
  ASSERT_EQ(headers->size(), 2u);
  EXPECT_EQ((*headers)[0].name, "Authorization");
  EXPECT_EQ((*headers)[0].value, "Bearer token");
  EXPECT_EQ((*headers)[1].value, "application/json");
  // Line breaks in the token could start a second header. The client is still created, and the
  // error comes when the headers are built.
  auto broken = create_firestore_client("tok\r\nX-Evil: 1", "u");
  ASSERT_TRUE(broken.ok());
  EXPECT_EQ(firestore_auth_headers(*broken).error().message(), "Failed to create authorization header");
  // With both arguments empty the token's error is reported, so the token is checked first.
  EXPECT_EQ(create_firestore_client("", "").error().message(), "ID token cannot be empty");
  EXPECT_EQ(create_firestore_client("t", "").error().message(), "User ID cannot be empty");
}

// Offsets are taken off to reach UTC: 16:05:09+02:00 and 13:35:09.5-00:30 both land on 14:05:09,
// the latter with half a second. Fractions scale to nanoseconds, so ".1" is 100000000. A
// lower-case t or z and a space for the T are accepted, and times before 1970 are negative.
TEST(CloudTimes, Rfc3339ParsesEveryFormTheServiceAndOthersWrite) {
  struct Case {
    const char* text;
    int64_t seconds;
    uint32_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2025-03-01T14:05:09Z", 1740837909, 0},
      {"2025-03-01T14:05:09.1Z", 1740837909, 100000000},
      {"2025-03-01T14:05:09.123Z", 1740837909, 123000000},
      {"2025-03-01T14:05:09.123456z", 1740837909, 123456000},
      {"2025-03-01T14:05:09.123456789Z", 1740837909, 123456789},
      {"2025-03-01 16:05:09+02:00", 1740837909, 0},
      {"2025-03-01t13:35:09.5-00:30", 1740837909, 500000000},
      {"2024-02-29T00:00:00+00:00", 1709164800, 0},
      {"1969-12-31T23:59:59Z", -1, 0},
  };
  for (const Case& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
  }
  // Refused are a missing time or offset, a day or hour out of range, a point without digits, an
  // offset without its colon, and extra characters at either end.
  for (const char* bad :
       {"", "2025-03-01", "2025-03-01T14:05:09", "2025-02-30T00:00:00Z", "2025-03-01T24:00:00Z",
        "2025-03-01T14:05:09.Z", "2025-03-01T14:05:09+0200", "x2025-03-01T14:05:09Z", "2025-03-01T14:05:09Zx"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

// The fraction has zero, three, six or nine digits, the shortest that loses nothing: 120000000
// nanoseconds give ".120", and a single one needs all nine. UTC is written as +00:00, not Z.
TEST(CloudTimes, FormatWritesTheOffsetAndAsFewFractionDigitsAsNeeded) {
  EXPECT_EQ(format_rfc3339({1740837909, 0}), "2025-03-01T14:05:09+00:00");
  EXPECT_EQ(format_rfc3339({1740837909, 120000000}), "2025-03-01T14:05:09.120+00:00");
  EXPECT_EQ(format_rfc3339({1740837909, 123456000}), "2025-03-01T14:05:09.123456+00:00");
  EXPECT_EQ(format_rfc3339({1740837909, 1}), "2025-03-01T14:05:09.000000001+00:00");
  EXPECT_EQ(format_rfc3339({-1, 0}), "1969-12-31T23:59:59+00:00");
  CloudTime now = cloud_now();
  // The current time must survive formatting and parsing to the nanosecond.
  EXPECT_EQ(parse_rfc3339(format_rfc3339(now)), now);
  // The gap is 1.9 seconds and is cut toward zero, so it gives 1 forwards and -1 backwards, not
  // -2.
  EXPECT_EQ(whole_seconds_between({10, 900000000}, {12, 800000000}), 1);
  EXPECT_EQ(whole_seconds_between({12, 800000000}, {10, 900000000}), -1);
}

}  // namespace
