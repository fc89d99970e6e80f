// Reading the update service's answers by the strict rules, the stored form
// of an offered release, and the error texts.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "messages.h"

using namespace brevora;

namespace {

// The text has no blanks and starts with its brace, so a test can put a member in front by writing
// "{...," and adding substr(1). It mixes null, an empty list, an escaped quote and newline, and a
// non-ASCII letter. The raw string keeps \" and \n as JSON escapes, so the reader has to decode
// them.
const std::string kFullInfo =
    R"({"version":"1.0.73","downloadUrl":"https://dl.example/b.exe","sha256Checksum":"ab","signatureType":"authenticode",)"
    R"("certificateThumbprint":"T1","gpgSignatureUrl":null,"fileSize":12345678,"releaseDate":"2025-06-01T10:00:00Z",)"
    R"("changelog":"Fixes","isCritical":true,"securityAdvisory":"CVE \"x\"\n","releaseNotes":{"features":["a","ü"],)"
    R"("bugfixes":null,"security":["s"],"breaking":[],"deprecated":null}})";

// Works on the parsed object, which holds one value per key. It can take a key away but cannot
// produce a text that names a key twice; those cases are spliced by hand. dump() also writes the
// keys in sorted order, so a text from here differs from kFullInfo in more than the missing key.
std::string info_without(const std::string& key) {
  nlohmann::json j = nlohmann::json::parse(kFullInfo);
  j.erase(key);
  return j.dump();
}

// Adds the envelope's own closing brace and no other, so the data passed in must already be a
// complete object.
std::string check_body(const std::string& data) { return R"({"success":true,"data":)" + data + "}"; }

// Left without its closing brace, so that a test can append further members before "}". The first
// "12" in the text is the value of nextCheckInHours, and the range cases rely on this when they
// replace it by find("12").
const std::string kData =
    R"({"updateAvailable":false,"forceUpdate":false,"forceRollback":false,"currentVersionBlocked":false,)"
    R"("maintenanceMode":false,"nextCheckInHours":12,"currentVersion":"1.0.72","latestVersion":"1.0.72")";

}  // namespace

// Three states of a list are kept apart: bugfixes is null and reads as no value, breaking is []
// and reads as a present but empty list, and features has entries.
TEST(UpdateInfoReading, OptionalKeysAndDefaults) {
  auto full = read_update_info_json(kFullInfo);
  ASSERT_TRUE(full) << full.error().full_message();
  EXPECT_TRUE(full->is_critical);
  EXPECT_EQ(full->file_size, 12345678u);
  ASSERT_TRUE(full->release_notes);
  EXPECT_EQ(full->release_notes->features, (std::vector<std::string>{"a", "ü"}));
  EXPECT_FALSE(full->release_notes->bugfixes);
  EXPECT_EQ(full->release_notes->breaking, std::vector<std::string>{});

  // A missing isCritical reads as false, while a missing fileSize stays unset instead of becoming
  // 0. Leaving isCritical out is not the same as writing null, which is refused below.
  auto no_critical = read_update_info_json(info_without("isCritical"));
  ASSERT_TRUE(no_critical);
  EXPECT_FALSE(no_critical->is_critical);
  auto no_size = read_update_info_json(info_without("fileSize"));
  ASSERT_TRUE(no_size);
  EXPECT_FALSE(no_size->file_size);
}

TEST(UpdateInfoReading, RefusedTexts) {
  // The address is still in the text, but under download_url. A reader that took both spellings
  // would accept it, so this case pins the exact key name.
  nlohmann::json snake = nlohmann::json::parse(kFullInfo);
  snake["download_url"] = snake["downloadUrl"];
  snake.erase("downloadUrl");
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"no changelog", info_without("changelog")},
      {"snake_case key", snake.dump()},
      {"fraction size", std::string(R"({"fileSize":1.5,)") + kFullInfo.substr(1)},
      {"negative size", std::string(R"({"fileSize":-1,)") + kFullInfo.substr(1)},
      {"duplicate key", std::string(R"({"version":"x",)") + kFullInfo.substr(1)},
      {"empty key named twice", std::string(R"({"":1,"":2,)") + kFullInfo.substr(1)},
      {"null isCritical", std::string(R"({"isCritical":null,)") + kFullInfo.substr(1)},
      {"text for boolean", std::string(R"({"isCritical":"yes",)") + kFullInfo.substr(1)},
      {"trailing text", kFullInfo + " x"},
      {"empty text", ""},
      {"array", "[]"},
  };
  // The cases share one loop, and c.why names the text that was wrongly accepted.
  for (const auto& c : cases) EXPECT_FALSE(read_update_info_json(c.text)) << c.why;
  // Blanks and line ends on both sides are allowed, in contrast to the " x" case above, where real
  // text follows the object.
  EXPECT_TRUE(read_update_info_json("  " + kFullInfo + "\n  ")) << "white space around";
}

TEST(UpdateCheckReading, EnvelopeAndRanges) {
  // The appended piece closes the data object, and check_body then closes the envelope. The answer
  // has no requestId, which reads as an empty string, and the additional channel member does not
  // spoil it.
  auto ok = read_update_check_response(check_body(kData + R"(,"channel":"beta"})"));
  ASSERT_TRUE(ok) << ok.error().full_message();
  EXPECT_EQ(ok->request_id, "");
  EXPECT_EQ(ok->data.next_check_in_hours, 12u);

  // substr(1) drops the opening brace of kData, so the object names nextCheckInHours first as 0
  // and then as 12. The 0 is not the reason for the refusal, as the next case shows.
  auto zero = read_update_check_response(check_body(R"({"nextCheckInHours":0,)" + kData.substr(1) + "}"));
  EXPECT_FALSE(zero) << "duplicate nextCheckInHours";
  std::string data0 = kData;
  // Swaps the value in place, so the key occurs once and 0 is accepted as a number of hours.
  data0.replace(data0.find("12"), 2, "0");
  EXPECT_TRUE(read_update_check_response(check_body(data0 + "}")));
  // 4294967296 is one more than a 32-bit unsigned value can hold. 1.0 is a whole number but is
  // written as a fraction, and the reader goes by the written form.
  for (const char* hours : {"4294967296", "-1", "1.0"}) {
    std::string d = kData;
    d.replace(d.find("12"), 2, hours);
    EXPECT_FALSE(read_update_check_response(check_body(d + "}"))) << hours;
  }
  EXPECT_FALSE(read_update_check_response(R"({"success":true,"data":null})"));
  // The same answer without requestId was read above, so it is the null that is refused here.
  EXPECT_FALSE(read_update_check_response(R"({"success":true,"data":)" + kData + R"(},"requestId":null})"));
  EXPECT_FALSE(read_update_check_response(check_body(kData + R"(,"update":{"version":"1"}})")))
      << "an unreadable nested update spoils the whole answer";
}

// The first text has neither success nor code and is refused. The second has both but no message,
// and the message then stays unset.
TEST(ApiErrorReading, NeedsSuccess) {
  EXPECT_FALSE(read_api_error_response(R"({"error":"NOT_FOUND","message":"No release found"})"));
  auto read = read_api_error_response(R"({"success":false,"code":"NOT_FOUND"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->code, "NOT_FOUND");
  EXPECT_FALSE(read->message);
}

// success is required, while data may be null or left out and may carry an unknown member such as
// x. The array form gives the same values by position, with success first. Naming success twice is
// refused even when both values agree.
TEST(ReportResponseReading, ObjectsArraysAndRefusals) {
  EXPECT_TRUE(read_update_report_response(R"({"success":true,"data":null})"));
  EXPECT_TRUE(read_update_report_response(R"({"success":false})"));
  EXPECT_TRUE(read_update_report_response(R"({"success":true,"data":{"eventId":"e","recorded":true,"x":1}})"));
  EXPECT_TRUE(read_update_report_response(R"([true,["e",true,null,"m"]])"));
  EXPECT_FALSE(read_update_report_response(R"({"data":null})"));
  EXPECT_FALSE(read_update_report_response("not json"));
  EXPECT_FALSE(read_update_report_response(R"({"success":true,"success":true})"));
}

TEST(StoredForm, ExactTextAndRoundTrip) {
  // Sets just the text members that have to be there. The rest keep their defaults, so the
  // expected text shows how an unset member is stored.
  UpdateInfo bare;
  bare.version = "1.0.73";
  bare.download_url = "u";
  bare.sha256_checksum = "c";
  bare.signature_type = "authenticode";
  bare.release_date = "d";
  bare.changelog = "l";
  // Compares the whole text, so key order counts too. Unset members are written as null instead of
  // being left out, and isCritical is written as false.
  EXPECT_EQ(write_update_info(bare),
            R"({"version":"1.0.73","downloadUrl":"u","sha256Checksum":"c","signatureType":"authenticode",)"
            R"("certificateThumbprint":null,"gpgSignatureUrl":null,"fileSize":null,"releaseDate":"d",)"
            R"("changelog":"l","isCritical":false,"securityAdvisory":null,"releaseNotes":null})");
  // The nulls just written must read back as unset for the two structures to be equal.
  auto back = read_update_info_json(write_update_info(bare));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bare);

  // Once release notes exist, even with one list filled, they are written as an object with its
  // five keys, and the unset lists become null.
  bare.release_notes = ReleaseNotes{};
  bare.release_notes->features = std::vector<std::string>{"f"};
  EXPECT_NE(
      write_update_info(bare).find(
          R"("releaseNotes":{"features":["f"],"bugfixes":null,"security":null,"breaking":null,"deprecated":null})"),
      std::string::npos);

  auto full = read_update_info_json(kFullInfo);
  ASSERT_TRUE(full);
  // Starts from the full text, so escapes and non-ASCII letters go through reading, writing and
  // reading again. The quote and the newline must come out as \" and \n, while the two bytes of ü
  // stay as they are.
  const std::string stored = write_update_info(*full);
  EXPECT_NE(stored.find(R"("securityAdvisory":"CVE \"x\"\n")"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"ü\""), std::string::npos) << "non-ASCII text written unchanged";
  auto again = read_update_info_json(stored);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *full);
}

// The two mismatch makers take the expected value first and the found one second; swapping them
// would still compile. Cancelled has a fixed text and needs no detail, so it is built from its
// kind alone.
TEST(UpdateErrorText, DisplayTexts) {
  EXPECT_EQ(UpdateError::checksum("E", "A").display_text(), "Checksum mismatch: expected E, got A");
  EXPECT_EQ(UpdateError::certificate("E", "A").display_text(), "Certificate mismatch: expected E, got A");
  EXPECT_EQ(UpdateError{UpdateError::Kind::Cancelled}.display_text(), "Update cancelled by user");
  EXPECT_EQ(UpdateError::check_failed("x").display_text(), "Update check failed: x");
  EXPECT_EQ(UpdateError::io("Failed to open").display_text(), "I/O error: Failed to open");
  EXPECT_EQ(UpdateError::network("n").display_text(), "Network error: n");
  EXPECT_EQ(UpdateError::signature("s").display_text(), "Signature verification failed: s");
}
