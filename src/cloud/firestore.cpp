/*
 * Reads, writes, deletes and lists Firestore documents over REST. Each operation builds its URL
 * with firestore_document_url, goes through send, which adds the authorization header, and then
 * judges the HTTP status itself, mostly with status_error. Bodies are converted by the typed-value
 * functions of firestore_value.h, in both directions. A listing follows page tokens until none is
 * left and records what it could not read instead of failing on it. The client is passed as const
 * and keeps no state between requests.
 */
#include "firestore.h"

#include "logging.h"
#include "text.h"

namespace brevora {

using nlohmann::json;

// ---- Documents -----------------------------------------------------------------

std::string FirestoreDocument::id() const {
  // For "projects/p/databases/(default)/documents/apps/a1" this gives "a1"; a name without a slash
  // is returned whole.
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

const FirestoreValue* FirestoreDocument::field(std::string_view key) const {
  auto it = fields.find(std::string(key));
  return it == fields.end() ? nullptr : &it->second;
}

std::optional<std::string> FirestoreDocument::string_field(std::string_view key) const {
  const FirestoreValue* value = field(key);
  // The type check matters because timestamps, references and integer digits are also kept in
  // `text`; without it they would pass for strings.
  if (!value || !value->is_string()) return std::nullopt;
  return value->text;
}

namespace {
// A value of another type under the first key is passed over like a missing one, so the fallback
// key still gets its turn.
std::optional<std::string> optional_text(const json& object, const char* key, const char* fallback_key) {
  for (const char* k : {key, fallback_key}) {
    auto it = object.find(k);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}
}  // namespace

Result<FirestoreDocument> read_firestore_document(const json& value) {
  if (!value.is_object()) return Error("Failed to read the document: it is not an object");
  auto name = value.find("name");
  if (name == value.end()) return Error("Failed to read the document: it has no `name`");
  if (!name->is_string()) return Error("Failed to read the document: its `name` is not a string");
  FirestoreDocument document;
  document.name = name->get<std::string>();
  // A document without fields comes without the "fields" key.
  auto fields = value.find("fields");
  if (fields != value.end() && !fields->is_null()) {
    // One unreadable field fails the whole document. In a listing, that puts the document among
    // the unreadable ids instead of returning it with a field missing.
    auto read = read_firestore_fields(*fields);
    if (!read) return std::move(read).error();
    document.fields = std::move(*read);
  }
  document.create_time = optional_text(value, "createTime", "create_time");
  document.update_time = optional_text(value, "updateTime", "update_time");
  return document;
}

// ---- The client ------------------------------------------------------------------

FirestoreClient::FirestoreClient(std::string id_token, std::string user_id, HttpClient http, std::string base)
    : project_id_(kFirestoreProjectId),
      id_token_(std::move(id_token)),
      user_id_(std::move(user_id)),
      http_(std::move(http)),
      base_(std::move(base)) {}

// The constructor is private and does no checks, so the rule that token and user id are not empty
// is kept here.
Result<FirestoreClient> create_firestore_client(std::string_view id_token, std::string_view user_id) {
  if (id_token.empty()) return Error("ID token cannot be empty");
  if (user_id.empty()) return Error("User ID cannot be empty");
  HttpClientOptions options;
  options.timeout = kFirestoreTimeout;
  auto http = HttpClient::create(options);
  if (!http) return std::move(http).error().wrap("Failed to create HTTP client");
  return FirestoreClient(std::string(id_token), std::string(user_id), std::move(*http),
                         service_base(kFirestoreBaseVariable, kFirestoreBuiltInBase));
}

namespace {
bool is_header_value(std::string_view text) {
  // The bytes are taken as unsigned so that those from 0x80 up are not negative and mistaken for
  // control characters. Tab is allowed; a carriage return or line feed is refused because it would
  // end the header line.
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Keeps empty pieces: "a//b" gives "a", "" and "b", and an empty path gives one empty segment. The
// segment check relies on this to notice leading, trailing and doubled slashes.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    segments.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

// A segment that would climb or collapse the path (and so reach another
// document than the one named) is refused; anything else is escaped.
bool has_dangerous_segment(const std::vector<std::string>& segments) {
  for (const std::string& s : segments)
    if (s.empty() || s == "." || s == "..") return true;
  return false;
}

}  // namespace

Result<HttpHeaders> firestore_auth_headers(const FirestoreClient& client) {
  if (!is_header_value(client.id_token())) return Error("Failed to create authorization header");
  return HttpHeaders{{"Authorization", "Bearer " + client.id_token()}, {"Content-Type", "application/json"}};
}

Result<std::string> firestore_document_url(const FirestoreClient& client, std::string_view path) {
  // This first pass looks at the path as the caller wrote it, where "{userId}" is still an
  // ordinary segment.
  if (has_dangerous_segment(split_path(path))) return Error("Invalid path: contains dangerous characters");
  std::string resolved = replace_all(std::string(path), "{userId}", client.user_id());
  // A slash in the id would add segments to the path: with the id "a/b", "users/{userId}/apps"
  // would have four segments instead of three.
  if (client.user_id().find_first_of("/\\") != std::string::npos)
    return Error("Invalid user ID: contains path separators");
  auto segments = split_path(resolved);
  // The second pass is needed because the substitution can create a bad segment: with the user id
  // "..", "users/{userId}/apps" passes the first check and is refused here.
  if (has_dangerous_segment(segments)) return Error("Invalid path: contains dangerous characters");
  std::string url = client.base() + "/v1/projects/" + client.project_id() + "/databases/(default)/documents";
  for (const std::string& segment : segments) {
    url += '/';
    // Encoding works on one segment at a time, after the split, so the slashes added here stay
    // separators while special characters inside an id are escaped.
    url += percent_encode(segment);
  }
  return url;
}

namespace {

// Expects a response that is not a success. The body is only searched for words and does not go
// into the error text.
Error status_error(const HttpResponse& response) {
  if (response.status == 403) {
    // Either word in the body selects the message that asks for a new registration; a 403 without
    // them gets the general text below.
    if (contains(response.body, "PERMISSION_DENIED") || contains(response.body, "permission"))
      return Error("PERMISSION_DENIED: Device not authorized. Please re-register device.");
    return Error("Firestore permission denied (status: 403)");
  }
  if (response.status == 429) return Error("Firestore rate limit exceeded. Please try again later.");
  return Error("Firestore operation failed (status: " + response.status_text() + ")");
}

// Fails only when the headers cannot be built or the transport fails. An HTTP error status still
// comes back as a response, so every caller has to check it.
Result<HttpResponse> send(const FirestoreClient& client, const char* method, const std::string& url,
                          std::string body = {}) {
  auto headers = firestore_auth_headers(client);
  if (!headers) return std::move(headers).error();
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = std::move(*headers);
  request.body = std::move(body);
  request.timeout = kFirestoreTimeout;
  auto response = client.http().send(request);
  if (!response) return response.error().wrap(std::string("Failed to send ") + method + " request");
  return std::move(response).value();
}

// Turns the parser's exception into an Error, so that callers deal with a Result alone.
Result<json> parse_json_text(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

Result<FirestoreDocument> get_document(const FirestoreClient& client, std::string_view path) {
  auto url = firestore_document_url(client, path);
  if (!url) return std::move(url).error();
  auto response = send(client, "GET", *url);
  if (!response) return std::move(response).error();
  // Must come before the general status check, which would report a 404 without naming the path.
  if (response->status == 404) return Error("Document not found: " + std::string(path));
  if (!response->is_success()) return status_error(*response);
  auto parsed = parse_json_text(response->body);
  if (!parsed) return std::move(parsed).error().wrap("Failed to parse Firestore document");
  auto document = read_firestore_document(*parsed);
  if (!document) return std::move(document).error().wrap("Failed to parse Firestore document");
  return document;
}

// Goes from plain JSON to typed fields to the wire form, so {"n": 1} becomes {"fields": {"n":
// {"integerValue": "1"}}}. A record that is not an object fails in the first step.
Result<json> firestore_patch_body(const json& record) {
  auto fields = json_to_firestore_fields(record);
  if (!fields) return std::move(fields).error();
  auto wire = firestore_fields_to_wire_json(*fields);
  if (!wire) return std::move(wire).error();
  return json{{"fields", std::move(*wire)}};
}

namespace {
Status send_patch(const FirestoreClient& client, std::string_view path, const json& body) {
  // The path is checked before anything is serialized or sent. The URL carries no field mask,
  // which is why the service drops stored fields that the body does not name.
  auto url = firestore_document_url(client, path);
  if (!url) return std::move(url).error();
  std::string text;
  try {
    // Invalid UTF-8 cannot go into JSON; such a record is refused rather
    // than sent altered.
    text = body.dump();
  } catch (const std::exception& e) {
    return Error("Failed to serialize data", Error(e.what()));
  }
  auto response = send(client, "PATCH", *url, std::move(text));
  if (!response) return std::move(response).error();
  if (!response->is_success()) return status_error(*response);
  return success();
}
}  // namespace

Status patch_document(const FirestoreClient& client, std::string_view path, const json& record) {
  auto body = firestore_patch_body(record);
  if (!body) return std::move(body).error();
  return send_patch(client, path, *body);
}

// Takes fields that are already typed, so timestamps, bytes and references keep their type; in
// patch_document the same texts would arrive as plain strings.
Status patch_document_fields(const FirestoreClient& client, std::string_view path, const FirestoreFields& fields) {
  auto wire = firestore_fields_to_wire_json(fields);
  if (!wire) return std::move(wire).error();
  return send_patch(client, path, json{{"fields", std::move(*wire)}});
}

// No lookup comes first, and only the response status counts; the body is ignored.
Status delete_document(const FirestoreClient& client, std::string_view path) {
  auto url = firestore_document_url(client, path);
  if (!url) return std::move(url).error();
  auto response = send(client, "DELETE", *url);
  if (!response) return std::move(response).error();
  if (!response->is_success()) return status_error(*response);
  return success();
}

namespace {

// A page is a document list when it is an object whose "documents", if
// present, is an array; an object without documents may hold only the next
// page's token (an empty collection answers {}).
bool is_document_page(const json& page) {
  if (!page.is_object()) return false;
  auto list = page.find("documents");
  if (list != page.end()) return list->is_array();
  // An object with some other member, such as {"error": {...}}, is therefore no page, while {} and
  // {"nextPageToken": "x"} are.
  for (auto member = page.begin(); member != page.end(); ++member)
    if (member.key() != "nextPageToken") return false;
  return true;
}

// The id an unreadable element names, or the empty text.
std::string listed_element_id(const json& element) {
  if (!element.is_object()) return {};
  auto name = element.find("name");
  if (name == element.end() || !name->is_string()) return {};
  const std::string& text = name->get_ref<const std::string&>();
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Puts each element into exactly one of the two lists. A failed read does not stop the loop, so
// the readable documents after it are still returned.
void read_page_documents(const json& list, std::string_view collection, FirestoreListing& listing) {
  for (const json& element : list) {
    auto document = read_firestore_document(element);
    if (document) {
      listing.documents.push_back(std::move(*document));
      continue;
    }
    const std::string id = listed_element_id(element);
    // Pushed even when the id is empty, because complete() goes by whether this list has entries.
    listing.unreadable_ids.push_back(id);
    // The collection's own name only: the path holds the user id.
    size_t slash = collection.rfind('/');
    std::string_view name = slash == std::string_view::npos ? collection : collection.substr(slash + 1);
    log_debug("Firestore: left out the unreadable document '" + id + "' of " + std::string(name) + ": " +
              document.error().message());
  }
}

}  // namespace

Result<FirestoreListing> list_collection(const FirestoreClient& client, std::string_view collection) {
  auto url = firestore_document_url(client, collection);
  if (!url) return std::move(url).error();
  FirestoreListing listing;
  std::string page_token;
  // Holds every token followed so far, not just the last one, so a longer cycle is noticed too:
  // with the tokens A, B, A the third answer ends the listing with an error.
  std::vector<std::string> seen_tokens;
  while (true) {
    std::string page_url = *url + "?pageSize=" + std::to_string(kFirestorePageSize);
    // The first request carries no token. Later ones encode it, since it may hold characters that
    // have a meaning in a query.
    if (!page_token.empty()) page_url += "&pageToken=" + percent_encode(page_token);
    auto response = send(client, "GET", page_url);
    if (!response) return std::move(response).error();
    if (!response->is_success()) return status_error(*response);
    auto parsed = parse_json_text(response->body);
    if (!parsed) return std::move(parsed).error().wrap("Failed to parse Firestore list response");
    if (!is_document_page(*parsed)) {
      // The flag is not set back by later good pages. The loop goes on, because an object with a
      // malformed "documents" member may still name a next page.
      listing.well_formed = false;
      log_debug("Firestore: a list answer was not a document list; the listing is incomplete");
    }
    if (parsed->is_object()) {
      if (auto list = parsed->find("documents"); list != parsed->end() && list->is_array())
        read_page_documents(*list, collection, listing);
    }
    // A missing, empty or non-string token ends the listing. The object test comes first because
    // an answer such as an array has no members to look up.
    auto next = parsed->is_object() ? parsed->find("nextPageToken") : parsed->end();
    if (!parsed->is_object() || next == parsed->end() || !next->is_string() ||
        next->get_ref<const std::string&>().empty())
      return listing;
    page_token = next->get<std::string>();
    // A service that hands out the same page again would keep us here forever.
    for (const std::string& seen : seen_tokens)
      if (seen == page_token) return Error("Failed to parse Firestore list response", Error("page token repeated"));
    seen_tokens.push_back(page_token);
  }
}

// Drops `well_formed` and `unreadable_ids`, so the caller cannot tell a short result from a
// complete one.
Result<std::vector<FirestoreDocument>> list_documents(const FirestoreClient& client, std::string_view collection) {
  auto listing = list_collection(client, collection);
  if (!listing) return std::move(listing).error();
  return std::move(listing->documents);
}

// ---- Document ids -------------------------------------------------------------

std::optional<std::string> document_id_problem(std::string_view id) {
  if (id.empty()) return "invalid document id (empty)";
  if (id == "." || id == "..") return "invalid document id (\"" + std::string(id) + "\" is reserved)";
  // The length test keeps prefix and suffix from sharing characters: "___" starts and ends with
  // "__" but is accepted, while "____" is refused.
  if (id.size() >= 4 && id.substr(0, 2) == "__" && id.substr(id.size() - 2) == "__")
    return "invalid document id (ids of the form __name__ are reserved)";
  // The limit counts bytes, not characters: 500 three-byte characters make 1500 bytes and pass,
  // 501 make 1503 and do not.
  if (id.size() > kMaxDocumentIdBytes)
    return "invalid document id (" + std::to_string(id.size()) + " bytes, at most 1500 allowed)";
  if (id.find('/') != std::string_view::npos) return "invalid document id (contains a slash)";
  if (!is_valid_utf8(id)) return "invalid document id (not valid UTF-8)";
  return std::nullopt;
}

}  // namespace brevora
