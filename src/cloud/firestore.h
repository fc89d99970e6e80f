// The Firestore REST client for one signed-in user's documents (the
// context a sync runs on is in cloud_context.h).
//
// Requests are plain blocking calls with a 15 s whole-request deadline;
// synchronous code runs them through the runtime's bridge (runtime.h). The
// error texts are fixed: retries, sign-outs and the sync error advice look
// for words in them.
//
// Paths are relative to the database root ("users/{uid}/apps/brevora/...");
// every segment is percent-encoded on its way into the URL, so document ids
// holding "?", "#", "%", blanks or non-ASCII reach their own document.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "firestore_value.h"
#include "http_client.h"
#include "result.h"
#include "text.h"

namespace brevora {

inline constexpr const char* kFirestoreProjectId = "nolmark-works";
inline constexpr const char* kFirestoreBaseVariable = "BREVORA_FIRESTORE_BASE";
inline constexpr const char* kFirestoreBuiltInBase = "https://firestore.googleapis.com";
inline constexpr std::chrono::milliseconds kFirestoreTimeout{15'000};
// The service caps a page at 300 documents and answers 20 without a size.
inline constexpr int kFirestorePageSize = 300;
// The service refuses longer document ids.
inline constexpr size_t kMaxDocumentIdBytes = 1500;

struct FirestoreDocument {
  std::string name;  // the full resource name; its last segment is the id
  FirestoreFields fields;
  std::optional<std::string> create_time;
  std::optional<std::string> update_time;

  // The last "/"-separated segment of the name.
  std::string id() const;
  const FirestoreValue* field(std::string_view key) const;
  // The field's text when it is a StringValue.
  std::optional<std::string> string_field(std::string_view key) const;
};

// Reads a document as the service sends it: "name" is required; "fields" is
// absent for a document without fields; the times are "createTime" and
// "updateTime". Error texts are the reader's own (the caller wraps them).
Result<FirestoreDocument> read_firestore_document(const nlohmann::json& json);

class FirestoreClient {
 public:
  const std::string& project_id() const { return project_id_; }
  const std::string& user_id() const { return user_id_; }
  const std::string& id_token() const { return id_token_.str(); }
  const HttpClient& http() const { return http_; }
  // The scheme and host of the service (BREVORA_FIRESTORE_BASE overrides it).
  const std::string& base() const { return base_; }

  FirestoreClient(FirestoreClient&&) noexcept = default;
  FirestoreClient& operator=(FirestoreClient&&) noexcept = default;

 private:
  friend Result<FirestoreClient> create_firestore_client(std::string_view id_token, std::string_view user_id);
  FirestoreClient(std::string id_token, std::string user_id, HttpClient http, std::string base);

  std::string project_id_;
  SecretString id_token_;
  std::string user_id_;
  HttpClient http_;
  std::string base_;
};

// Errors: "ID token cannot be empty", "User ID cannot be empty", "Failed to
// create HTTP client" (cause beneath).
Result<FirestoreClient> create_firestore_client(std::string_view id_token, std::string_view user_id);

// Authorization (bearer ID token) and Content-Type. Error: "Failed to create
// authorization header" for a token that cannot travel in a header.
Result<HttpHeaders> firestore_auth_headers(const FirestoreClient& client);

// The request URL of a path; "{userId}" is replaced by the client's user id.
// Errors: "Invalid path: contains dangerous characters" (an empty, "." or
// ".." segment), "Invalid user ID: contains path separators".
Result<std::string> firestore_document_url(const FirestoreClient& client, std::string_view path);

// Errors (outermost texts): "Failed to send GET request" and its kin with the
// transport error beneath; "Document not found: {path}" (GET only); "Failed
// to read response"; "PERMISSION_DENIED: Device not authorized. Please
// re-register device."; "Firestore permission denied (status: 403)";
// "Firestore rate limit exceeded. Please try again later."; "Firestore
// operation failed (status: 404 Not Found)"; "Failed to parse Firestore
// document" and "Failed to parse Firestore list response" (cause beneath).
Result<FirestoreDocument> get_document(const FirestoreClient& client, std::string_view path);
// Creates or wholly replaces the document with exactly these fields.
// Errors besides the above: "Failed to serialize data", "Top-level value
// must be an object".
Status patch_document(const FirestoreClient& client, std::string_view path, const nlohmann::json& record);
Status patch_document_fields(const FirestoreClient& client, std::string_view path, const FirestoreFields& fields);
// Succeeds whether or not the document existed.
Status delete_document(const FirestoreClient& client, std::string_view path);
// A collection as the service listed it. Reading stays lenient (what can be
// read is returned), but a caller that takes a document missing from the
// list for a deletion must first ask whether the list was complete.
struct FirestoreListing {
  std::vector<FirestoreDocument> documents;
  // The ids of listed elements that could not be read, in list order; the
  // empty text for an element whose name could not be read either.
  std::vector<std::string> unreadable_ids;
  // False when a page was not a document list: not a JSON object, a
  // "documents" member that is not an array, or an object holding neither
  // documents nor only a next-page token.
  bool well_formed = true;

  bool complete() const { return well_formed && unreadable_ids.empty(); }
};

// Every document of the collection: pages of 300 are asked for and followed
// until the service gives no next page. An element that cannot be read is
// left out of `documents`, named in `unreadable_ids` and in the debug log.
Result<FirestoreListing> list_collection(const FirestoreClient& client, std::string_view collection);
// The documents of list_collection alone, for callers that never take a
// missing document for a deletion.
Result<std::vector<FirestoreDocument>> list_documents(const FirestoreClient& client, std::string_view collection);

// The request body of a patch: {"fields": {name: wire value}}.
Result<nlohmann::json> firestore_patch_body(const nlohmann::json& record);

// ---- Document ids -------------------------------------------------------------

// Why the service would refuse this document id, or nothing when it is
// usable: empty, ".", "..", "__...__", over 1,500 bytes, containing "/", or
// not valid UTF-8.
std::optional<std::string> document_id_problem(std::string_view id);

}  // namespace brevora
