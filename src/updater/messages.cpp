/*
 * Reads the update service's JSON answers into records, writes an update record back to JSON, and
 * words the updater's errors. A reader parses strictly, wraps the object in Fields and runs a fill
 * function that asks for one key after another. Fields remembers just the first problem and hands
 * out fallbacks after it, so fill functions need no checks of their own; read_object then drops
 * the half-filled record and returns the error. The report response takes another path, through
 * check_record, because its records may also be arrays.
 */
#include "messages.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "strict_json.h"

namespace brevora {

namespace {

using nlohmann::json;

// Parses exactly one JSON value and refuses any object that names a key
// twice (the library would silently keep the last one).
Result<json> parse_strict(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return parsed.error();
  if (parsed->first_duplicate) return Error("duplicate field `" + *parsed->first_duplicate + "`");
  return std::move(parsed->value);
}

// Reads the fields of one JSON object by the common rules: unknown keys are
// skipped, required keys must be present and not null, types must match.
class Fields {
 public:
  // Keeps a reference to the object, not a copy, so the parsed document must outlive this reader.
  // The record name becomes the prefix of the error texts.
  Fields(const json& object, std::string record) : object_(object), record_(std::move(record)) {}

  bool is_object() const { return object_.is_object(); }
  const std::optional<Error>& error() const { return error_; }

  std::string text(const char* key) { return required(key, &Fields::as_text, std::string()); }
  bool boolean(const char* key) { return required(key, &Fields::as_bool, false); }
  std::optional<std::string> optional_text(const char* key) { return optional(key, &Fields::as_text); }
  std::optional<bool> optional_bool(const char* key) { return optional(key, &Fields::as_bool); }
  std::optional<uint64_t> optional_u64(const char* key) { return optional(key, &Fields::as_u64); }
  uint32_t u32(const char* key) {
    uint64_t value = required(key, &Fields::as_u64, uint64_t{0});
    // 4294967295 passes and 4294967296 is an error. The cut value returned below does no harm
    // then, because read_object discards the record once an error is set.
    if (!error_ && value > std::numeric_limits<uint32_t>::max()) fail(key, "out of range for u32");
    return static_cast<uint32_t>(value);
  }
  std::optional<std::vector<std::string>> optional_texts(const char* key) { return optional(key, &Fields::as_texts); }

  // A key whose absence gives a default but whose null is refused.
  template <typename T, typename Convert>
  T defaulted(const char* key, Convert convert, T fallback) {
    // For isCritical in an update: a missing key gives false, while null gives "update.isCritical:
    // null is not allowed".
    auto found = object_.find(key);
    if (found == object_.end()) return fallback;
    if (found->is_null()) {
      fail(key, "null is not allowed");
      return fallback;
    }
    return (this->*convert)(key, *found).value_or(fallback);
  }

  // Gives a pointer into the document, or nullptr for a key that is missing or null; that is an
  // error only when the key is required.
  const json* nested(const char* key, bool required_key) {
    auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) {
      if (required_key) fail(key, "missing field");
      return nullptr;
    }
    return &*found;
  }

  // A record inside this one, read by `read` when present; its first
  // problem becomes this record's.
  template <typename Target, typename Read>
  void nested_record(const char* key, bool required_key, Read read, Target& target) {
    // The target is assigned only on success and otherwise keeps its default. It may be a plain
    // record or an optional one, since both accept the moved value.
    const json* found = nested(key, required_key);
    if (!found) return;
    auto value = read(*found);
    if (value) {
      target = std::move(*value);
    } else {
      fail_nested(value.error());
    }
  }

  // Later problems are ignored, so the order of the calls in a fill function decides which one
  // gets reported.
  void fail(const std::string& key, const std::string& why) {
    if (!error_) error_ = Error(record_ + "." + key + ": " + why);
  }
  // The inner error already carries its own record name and is taken over unchanged: a missing
  // version reads "update.version: missing field", without "data." in front.
  void fail_nested(const Error& inner) {
    if (!error_) error_ = inner;
  }

  // The as_ converters record the error themselves and return nullopt. They are public because
  // fill functions pass pointers to them to defaulted().
  std::optional<std::string> as_text(const char* key, const json& v) {
    if (v.is_string()) return v.get<std::string>();
    fail(key, std::string("expected a string, found ") + v.type_name());
    return std::nullopt;
  }
  std::optional<bool> as_bool(const char* key, const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    fail(key, std::string("expected a boolean, found ") + v.type_name());
    return std::nullopt;
  }
  std::optional<uint64_t> as_u64(const char* key, const json& v) {
    // The unsigned test must come first, because is_number_integer is true for unsigned values as
    // well. So 5 is accepted, -5 is "negative number", and 5.0 is refused as "a fraction" although
    // its value is whole.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
      fail(key, "negative number");
    } else {
      fail(key, std::string("expected an unsigned integer, found ") + (v.is_number() ? "a fraction" : v.type_name()));
    }
    return std::nullopt;
  }
  // One item that is not a string refuses the whole list. An empty array gives an empty list,
  // which stays distinct from the nullopt of a missing key.
  std::optional<std::vector<std::string>> as_texts(const char* key, const json& v) {
    if (!v.is_array()) {
      fail(key, std::string("expected an array, found ") + v.type_name());
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (const json& item : v) {
      if (!item.is_string()) {
        fail(key, "expected an array of strings");
        return std::nullopt;
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }

 private:
  template <typename T>
  using Converter = std::optional<T> (Fields::*)(const char*, const json&);

  template <typename T>
  T required(const char* key, Converter<T> convert, T fallback) {
    auto found = object_.find(key);
    // Null counts as missing here, so both give "missing field".
    if (found == object_.end() || found->is_null()) {
      fail(key, "missing field");
      return fallback;
    }
    return (this->*convert)(key, *found).value_or(fallback);
  }
  template <typename T>
  std::optional<T> optional(const char* key, Converter<T> convert) {
    auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) return std::nullopt;
    // A wrong type also returns nullopt, but with the error set, so a bad optional field still
    // fails the record instead of passing as absent.
    return (this->*convert)(key, *found);
  }

  const json& object_;
  std::string record_;
  std::optional<Error> error_;
};

// One record read field by field by `fill`; `not_object` is the error for
// a value that is no object at all. The first problem met is the result.
template <typename T, typename Fill>
Result<T> read_object(const json& value, const std::string& record, const std::string& not_object, Fill fill) {
  // The object test comes before any field is read; otherwise a response such as [] would be
  // reported as a missing first field instead of as a wrong shape.
  Fields f(value, record);
  if (!f.is_object()) return Error(not_object);
  T out;
  fill(f, out);
  if (f.error()) return *f.error();
  return out;
}

// A record nested in a response names itself when it is no object.
template <typename T, typename Fill>
Result<T> read_record(const json& value, const std::string& record, Fill fill) {
  return read_object<T>(value, record, record + ": expected an object", fill);
}

// A whole response, parsed strictly from `text`.
template <typename T, typename Fill>
Result<T> read_response(std::string_view text, const std::string& record, Fill fill) {
  // The parsed document stays alive here until read_object has copied what it needs, as Fields and
  // nested() only point into it.
  auto parsed = parse_strict(text);
  if (!parsed) return parsed.error();
  return read_object<T>(*parsed, record, "expected an object", fill);
}

// Each list is optional, so {} is a valid record with five absent lists.
Result<ReleaseNotes> read_release_notes(const json& value) {
  return read_record<ReleaseNotes>(value, "releaseNotes", [](Fields& f, ReleaseNotes& notes) {
    notes.features = f.optional_texts("features");
    notes.bugfixes = f.optional_texts("bugfixes");
    notes.security = f.optional_texts("security");
    notes.breaking = f.optional_texts("breaking");
    notes.deprecated = f.optional_texts("deprecated");
  });
}

// Checks presence and type only; the content of a version, URL or checksum is passed on as
// received.
void fill_update_info(Fields& f, UpdateInfo& info) {
  info.version = f.text("version");
  info.download_url = f.text("downloadUrl");
  info.sha256_checksum = f.text("sha256Checksum");
  info.signature_type = f.text("signatureType");
  info.certificate_thumbprint = f.optional_text("certificateThumbprint");
  info.gpg_signature_url = f.optional_text("gpgSignatureUrl");
  // A size of 0 is kept as 0 here; download_limits later treats it like a missing one.
  info.file_size = f.optional_u64("fileSize");
  info.release_date = f.text("releaseDate");
  info.changelog = f.text("changelog");
  info.is_critical = f.defaulted("isCritical", &Fields::as_bool, false);
  info.security_advisory = f.optional_text("securityAdvisory");
  // Missing or null notes are fine, but notes that are present and malformed fail the whole
  // update.
  f.nested_record("releaseNotes", false, read_release_notes, info.release_notes);
}

Result<UpdateInfo> read_update_info_value(const json& value) {
  return read_record<UpdateInfo>(value, "update", fill_update_info);
}

// The flags are not compared with the nested record: updateAvailable may be true while update is
// absent, so a caller has to test data.update itself.
void fill_check_data(Fields& f, UpdateCheckData& data) {
  data.update_available = f.boolean("updateAvailable");
  data.force_update = f.boolean("forceUpdate");
  data.force_rollback = f.boolean("forceRollback");
  data.current_version_blocked = f.boolean("currentVersionBlocked");
  data.maintenance_mode = f.boolean("maintenanceMode");
  data.maintenance_message = f.optional_text("maintenanceMessage");
  data.next_check_in_hours = f.u32("nextCheckInHours");
  data.current_version = f.text("currentVersion");
  data.latest_version = f.text("latestVersion");
  data.minimum_version = f.optional_text("minimumVersion");
  data.recommended_version = f.optional_text("recommendedVersion");
  f.nested_record("update", false, read_update_info_value, data.update);
  data.user_message = f.optional_text("userMessage");
}

Result<UpdateCheckData> read_check_data(const json& value) {
  return read_record<UpdateCheckData>(value, "data", fill_check_data);
}

// Keeps absent and empty apart: nullopt is written as null and an empty list as [], and
// read_release_notes reads both back as they were.
nlohmann::ordered_json texts_or_null(const std::optional<std::vector<std::string>>& texts) {
  if (!texts) return nullptr;
  return nlohmann::ordered_json(*texts);
}

template <typename T>
nlohmann::ordered_json value_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return nlohmann::ordered_json(*value);
}

// A record given either as an object or as an array of its values in key
// order; `keys` names the positions.
Status check_record(const json& value, const std::vector<std::pair<const char*, const char*>>& keys,
                    const std::string& record, std::vector<const json*>& values) {
  // One slot per key, in the order of keys; a slot left at nullptr means the value was not given.
  // The pointers lead into value and are good only as long as it lives.
  values.assign(keys.size(), nullptr);
  if (value.is_object()) {
    for (size_t i = 0; i < keys.size(); ++i)
      if (auto found = value.find(keys[i].first); found != value.end()) values[i] = &*found;
  } else if (value.is_array()) {
    // A shorter array is allowed and leaves the last slots empty: [true] gives success and no
    // data. A longer one is an error, whereas unknown keys in an object are ignored.
    if (value.size() > keys.size()) return Error(record + ": too many values");
    for (size_t i = 0; i < value.size(); ++i) values[i] = &value[i];
  } else {
    return Error(record + ": expected an object or an array");
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const json* v = values[i];
    const std::string type = keys[i].second;
    if (!v) continue;
    // Null is accepted for each type but "bool!", which goes on to the test below and fails as
    // "wrong type null".
    if (v->is_null() && type != "bool!") continue;
    // "object" lets any value through, because the caller runs check_record again on it: a data of
    // 5 is refused there with "report data: expected an object or an array".
    const bool fits = (type == "text" && v->is_string()) || ((type == "bool" || type == "bool!") && v->is_boolean()) ||
                      (type == "object");
    if (!fits) return Error(record + "." + keys[i].first + ": wrong type " + v->type_name());
  }
  return success();
}

}  // namespace

// Checks the shape only and keeps no values. A well-formed {"success": false} therefore passes
// too; success here says that the answer could be read.
Status read_update_report_response(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return parsed.error();
  std::vector<const json*> values;
  if (auto checked = check_record(*parsed, {{"success", "bool!"}, {"data", "object"}}, "report response", values);
      !checked)
    return checked;
  // Needed because check_record skips slots without a value, even those marked "bool!".
  if (!values[0]) return Error("report response.success: missing field");
  if (const json* data = values[1]; data && !data->is_null()) {
    std::vector<const json*> fields;
    if (auto checked =
            check_record(*data, {{"eventId", "text"}, {"recorded", "bool"}, {"status", "text"}, {"message", "text"}},
                         "report data", fields);
        !checked)
      return checked;
  }
  return success();
}

// The two mismatch kinds are worded from expected and actual and do not show message; Cancelled
// uses none of the three. The return after the switch covers a value outside the named kinds.
std::string UpdateError::display_text() const {
  switch (kind) {
    case Kind::Network:
      return "Network error: " + message;
    case Kind::Api:
      return "API error: " + message;
    case Kind::ChecksumMismatch:
      return "Checksum mismatch: expected " + expected + ", got " + actual;
    case Kind::SignatureInvalid:
      return "Signature verification failed: " + message;
    case Kind::CertificateMismatch:
      return "Certificate mismatch: expected " + expected + ", got " + actual;
    case Kind::Io:
      return "I/O error: " + message;
    case Kind::UpdateCheckFailed:
      return "Update check failed: " + message;
    case Kind::DownloadFailed:
      return "Download failed: " + message;
    case Kind::JsonError:
      return "JSON error: " + message;
    case Kind::VersionBlocked:
      return "Version blocked: " + message;
    case Kind::Cancelled:
      return "Update cancelled by user";
  }
  return message;
}

// Takes the bare update object, without the response around it, which is the form
// write_update_info produces.
Result<UpdateInfo> read_update_info_json(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return parsed.error();
  return read_update_info_value(*parsed);
}

Result<UpdateCheckResponse> read_update_check_response(std::string_view text) {
  return read_response<UpdateCheckResponse>(text, "response", [](Fields& f, UpdateCheckResponse& response) {
    response.success = f.boolean("success");
    // data is required even when success is false; an answer without it is an error here and has
    // to be read with read_api_error_response.
    f.nested_record("data", true, read_check_data, response.data);
    response.request_id = f.defaulted("requestId", &Fields::as_text, std::string());
  });
}

// Only success is required. A null requestId is accepted here, unlike in the check response, where
// it is refused.
Result<ApiErrorResponse> read_api_error_response(std::string_view text) {
  return read_response<ApiErrorResponse>(text, "error response", [](Fields& f, ApiErrorResponse& response) {
    response.success = f.boolean("success");
    response.error = f.optional_text("error");
    response.message = f.optional_text("message");
    response.code = f.optional_text("code");
    response.request_id = f.optional_text("requestId");
  });
}

// Uses ordered_json to keep the keys in the order they are added; the plain json type would sort
// them by name. The result is a single line without padding.
std::string write_update_info(const UpdateInfo& info) {
  using ordered = nlohmann::ordered_json;
  // Stays null when the update has no notes, so the key is still written, and
  // read_update_info_json takes null as absent.
  ordered notes = nullptr;
  if (info.release_notes) {
    const ReleaseNotes& n = *info.release_notes;
    notes = ordered::object();
    notes["features"] = texts_or_null(n.features);
    notes["bugfixes"] = texts_or_null(n.bugfixes);
    notes["security"] = texts_or_null(n.security);
    notes["breaking"] = texts_or_null(n.breaking);
    notes["deprecated"] = texts_or_null(n.deprecated);
  }
  ordered out = ordered::object();
  out["version"] = info.version;
  out["downloadUrl"] = info.download_url;
  out["sha256Checksum"] = info.sha256_checksum;
  out["signatureType"] = info.signature_type;
  out["certificateThumbprint"] = value_or_null(info.certificate_thumbprint);
  out["gpgSignatureUrl"] = value_or_null(info.gpg_signature_url);
  out["fileSize"] = value_or_null(info.file_size);
  out["releaseDate"] = info.release_date;
  out["changelog"] = info.changelog;
  out["isCritical"] = info.is_critical;
  out["securityAdvisory"] = value_or_null(info.security_advisory);
  out["releaseNotes"] = std::move(notes);
  // Texts came from a JSON reader and are valid UTF-8; replacement keeps a
  // stray byte from making the whole record unwritable.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brevora
