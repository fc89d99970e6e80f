// Figures for the two-way sync: one run over 1,000 triggers that are the
// same locally and in the cloud, so nothing is written and the time is the
// listing, the comparison and the run's own bookkeeping (statistics, the
// synced-trigger record, the device's sync record). It prints the time and
// the requests the run made, by method. Then a first sync of 10 and of 100
// triggers the cloud has none of, with the write pacing at 0: the run's own
// cost per push, and the connections it opened for them. Last, under Wine,
// the same first syncs with Nagle's algorithm off on WinHTTP's sockets in
// this process alone: where a push's time goes.
//
// The cloud is a small stand-in of the Firestore REST service started inside
// this process on 127.0.0.1 (pages of at most 300 documents with page tokens,
// 404 for the missing sync record, 200 for writes), so the bench needs
// nothing but Wine. Its database is a file of its own in the temporary
// folder; the profile's own config.db is never touched.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth_token.h"
#include "clock.h"
#include "cloud_sync.h"
#include "console.h"
#include "database.h"
#include "firestore.h"
#include "firestore_value.h"
#include "mappings.h"
#include "win32.h"

using namespace brevora;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTriggers = 1000;
constexpr size_t kPageSize = 300;
constexpr const char* kToken = "bench-id-token";
constexpr const char* kUser = "bench-user";
constexpr int kRepeats = 5;

// ---- The cloud stand-in -------------------------------------------------------------

struct Request {
  std::string method;
  std::string path;
  std::string query;
};

class CloudStandIn {
 public:
  explicit CloudStandIn(std::vector<json> documents) : documents_(std::move(documents)) {}
  ~CloudStandIn() { stop(); }

  bool start() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener_ == INVALID_SOCKET) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    if (listen(listener_, 16) != 0) return false;
    int length = sizeof address;
    if (getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
  }

  void stop() {
    if (listener_ != INVALID_SOCKET) {
      stopping_ = true;
      closesocket(listener_);
      listener_ = INVALID_SOCKET;
    }
    if (acceptor_.joinable()) acceptor_.join();
    // A connection the client keeps alive ends at the next look at
    // stopping_ (see receive): Wine's shutdown does not wake a recv.
    for (std::thread& t : connections_)
      if (t.joinable()) t.join();
    connections_.clear();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // TCP connections the client opened since the last call.
  int take_connections() { return connections_opened_.exchange(0); }

  std::map<std::string, int> take_counts() {
    std::lock_guard lock(mutex_);
    std::map<std::string, int> counts;
    for (const Request& r : requests_) ++counts[r.method];
    requests_.clear();
    return counts;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) break;
      ++connections_opened_;
      connections_.emplace_back([this, client] { serve(client); });
    }
  }

  // One keep-alive connection: requests in turn until the client closes it.
  void serve(SOCKET client) {
    std::string buffer;
    char chunk[8192];
    for (;;) {
      size_t header_end;
      while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        int n = receive(client, chunk, sizeof chunk);
        if (n <= 0) return close(client);
        buffer.append(chunk, n);
      }
      std::string head = buffer.substr(0, header_end);
      size_t body_length = content_length(head);
      while (buffer.size() < header_end + 4 + body_length) {
        int n = receive(client, chunk, sizeof chunk);
        if (n <= 0) return close(client);
        buffer.append(chunk, n);
      }
      buffer.erase(0, header_end + 4 + body_length);
      std::string reply = answer(parse_request_line(head));
      if (!send_all(client, reply)) return close(client);
    }
  }

  // recv that gives 0 once the stand-in stops, with the client's
  // connection still open.
  int receive(SOCKET client, char* chunk, int size) {
    while (!stopping_) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(client, &readable);
      timeval wait{0, 50'000};
      const int ready = select(0, &readable, nullptr, nullptr, &wait);
      if (ready < 0) return -1;
      if (ready > 0) return recv(client, chunk, size, 0);
    }
    return 0;
  }

  static void close(SOCKET client) { closesocket(client); }

  static bool send_all(SOCKET client, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      int n = send(client, data.data() + sent, static_cast<int>(data.size() - sent), 0);
      if (n <= 0) return false;
      sent += n;
    }
    return true;
  }

  static size_t content_length(const std::string& head) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }

  static Request parse_request_line(const std::string& head) {
    Request request;
    size_t space = head.find(' ');
    size_t second = head.find(' ', space + 1);
    request.method = head.substr(0, space);
    std::string target = head.substr(space + 1, second - space - 1);
    size_t question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.query = target.substr(question + 1);
    return request;
  }

  static std::string query_value(const std::string& query, const std::string& key) {
    size_t at = 0;
    while (at <= query.size()) {
      size_t end = query.find('&', at);
      std::string pair = query.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return {};
  }

  static std::string http(int status, const std::string& reason, const json& body) {
    std::string text = body.dump();
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  }

  static bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }

  std::string answer(const Request& request) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (request.method == "GET" && ends_with(request.path, "/mappings")) {
      size_t size = kPageSize;
      if (std::string asked = query_value(request.query, "pageSize"); !asked.empty())
        size = std::clamp<size_t>(std::strtoul(asked.c_str(), nullptr, 10), 1, kPageSize);
      size_t start = std::strtoul(query_value(request.query, "pageToken").c_str(), nullptr, 10);
      json page = json::object();
      json listed = json::array();
      for (size_t i = start; i < documents_.size() && i < start + size; ++i) listed.push_back(documents_[i]);
      if (!listed.empty()) page["documents"] = listed;
      if (start + size < documents_.size()) page["nextPageToken"] = std::to_string(start + size);
      return http(200, "OK", page);
    }
    if (request.method == "GET")
      return http(404, "Not Found",
                  json{{"error", {{"code", 404}, {"message", "not found"}, {"status", "NOT_FOUND"}}}});
    return http(200, "OK", json::object());
  }

  std::vector<json> documents_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_opened_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::vector<Request> requests_;
};

// ---- The two sides ------------------------------------------------------------------

std::string bench_trigger(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "bench%04d", i);
  return name;
}

std::string bench_replacement(int i) {
  return "Replacement text number " + std::to_string(i) + " with a few more words in it.";
}

std::vector<json> cloud_documents(int64_t cloud_seconds) {
  std::string stamp = format_rfc3339(CloudTime::from_unix(cloud_seconds));
  std::vector<json> documents;
  for (int i = 0; i < kTriggers; ++i) {
    documents.push_back(json{{"name", "projects/nolmark-works/databases/(default)/documents/users/" +
                                          std::string(kUser) + "/apps/brevora/mappings/" + bench_trigger(i)},
                             {"fields",
                              {{"trigger", {{"stringValue", bench_trigger(i)}}},
                               {"replacement_plaintext", {{"stringValue", bench_replacement(i)}}},
                               {"replacement_encrypted", {{"stringValue", ""}}},
                               {"replacement_format", {{"integerValue", "0"}}},
                               {"is_sensitive", {{"booleanValue", false}}},
                               {"updated_at", {{"stringValue", stamp}}}}},
                             {"createTime", "2026-01-01T00:00:00.000000Z"},
                             {"updateTime", "2026-01-01T00:00:00.000000Z"}});
  }
  return documents;
}

Status seed_local(Connection& db, int64_t local_seconds, int count = kTriggers) {
  AuthToken token;
  token.id_token = kToken;
  token.uid = kUser;
  token.email = "bench@example.com";
  token.expires_at = unix_now() + 3600;
  token.created_at = unix_now();
  if (Status stored = store_auth_token(db, token); !stored) return stored;
  auto tx = Transaction::begin(db);
  if (!tx) return tx.error();
  for (int i = 0; i < count; ++i) {
    StoredMapping row;
    row.trigger = bench_trigger(i);
    row.plaintext = bench_replacement(i);
    if (auto inserted = insert_mapping(db, row); !inserted) return inserted.error();
  }
  auto statement = db.prepare("UPDATE mappings SET updated_at = ?, created_at = ?");
  if (!statement) return statement.error();
  if (Status b = statement->bind_int64(1, local_seconds); !b) return b;
  if (Status b = statement->bind_int64(2, local_seconds); !b) return b;
  if (Status ran = statement->run(); !ran) return ran;
  return tx->commit();
}

std::string counts_text(const std::map<std::string, int>& counts) {
  int total = 0;
  std::string parts;
  for (const auto& [method, n] : counts) {
    total += n;
    parts += (parts.empty() ? "" : ", ") + method + " " + std::to_string(n);
  }
  return std::to_string(total) + " (" + parts + ")";
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Everything that holds the database file open lives in here.
int run(const std::filesystem::path& folder) {
  const int64_t now = unix_now();
  // The cloud copies were written after the local rows changed and hold the
  // same content: neither a conflict, nor a pull, nor a push.
  CloudStandIn cloud(cloud_documents(now - 600));
  if (!cloud.start()) fatal_error("sync_bench: the cloud stand-in could not listen on 127.0.0.1");
  set_env(kFirestoreBaseVariable, cloud.base());

  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::create_directories(folder, ignored);
  auto database = open_database(folder / "config.db", {});
  if (!database) fatal_error("sync_bench: " + database.error().full_message());
  if (Status seeded = seed_local(database->lock().connection(), now - 3600); !seeded)
    fatal_error("sync_bench: " + seeded.error().full_message());

  CloudSyncManager manager = CloudSyncManager::without_reload(*database);
  if (Status init = initialize_firestore(manager, kToken, kUser); !init)
    fatal_error("sync_bench: " + init.error().full_message());

  write_stdout_line("Sync of " + std::to_string(kTriggers) +
                    " unchanged triggers against a local cloud stand-in "
                    "(pages of " +
                    std::to_string(kPageSize) + "):");
  std::vector<double> times;
  std::map<std::string, int> first_counts, repeat_counts;
  for (int run = 0; run <= kRepeats; ++run) {
    auto start = Clock::now();
    auto result = block_on_sync_mappings(manager);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!result) fatal_error("sync_bench: " + result.error().full_message());
    if (!result->errors.empty() || result->mappings_pushed != 0 || result->cloud_count != kTriggers)
      fatal_error("sync_bench: the run did not see the two sides as equal (" + sync_status(*result) + ", " +
                  std::to_string(result->mappings_pushed) + " pushed, " + std::to_string(result->cloud_count) +
                  " listed)");
    auto counts = cloud.take_counts();
    char line[160];
    if (run == 0) {
      first_counts = counts;
      std::snprintf(line, sizeof line, "  first sync (no synced-trigger record yet): %.1f ms", ms);
      write_stdout_line(line);
    } else {
      times.push_back(ms);
      repeat_counts = counts;
    }
  }
  char line[160];
  std::snprintf(line, sizeof line, "  later syncs: median %.1f ms, fastest %.1f ms, slowest %.1f ms (%d runs)",
                median(times), *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()), kRepeats);
  write_stdout_line(line);
  write_stdout_line("  requests per sync, first: " + counts_text(first_counts));
  write_stdout_line("  requests per sync, later: " + counts_text(repeat_counts));

  return 0;
}

// A first sync of triggers the cloud has never seen: every one is pushed.
// The write pacing is 0, so the time is the run's own cost per push: the
// request, its connection, and what the run stores for each trigger.
int run_first_pushes(const std::filesystem::path& folder, int count) {
  CloudStandIn cloud({});
  if (!cloud.start()) fatal_error("sync_bench: the cloud stand-in could not listen on 127.0.0.1");
  set_env(kFirestoreBaseVariable, cloud.base());
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::create_directories(folder, ignored);
  auto database = open_database(folder / "config.db", {});
  if (!database) fatal_error("sync_bench: " + database.error().full_message());
  if (Status seeded = seed_local(database->lock().connection(), unix_now() - 3600, count); !seeded)
    fatal_error("sync_bench: " + seeded.error().full_message());
  CloudSyncManager manager = CloudSyncManager::without_reload(*database);
  if (Status init = initialize_firestore(manager, kToken, kUser); !init)
    fatal_error("sync_bench: " + init.error().full_message());
  SyncPacing pacing;
  pacing.write_gap = std::chrono::milliseconds(0);
  pacing.delete_gap = std::chrono::milliseconds(0);
  const auto start = Clock::now();
  auto result = block_on_sync_mappings(manager, pacing);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!result) fatal_error("sync_bench: " + result.error().full_message());
  if (static_cast<int>(result->mappings_pushed) != count)
    fatal_error("sync_bench: the first sync pushed " + std::to_string(result->mappings_pushed) + " of " +
                std::to_string(count) + " triggers (" + sync_status(*result) + ")");
  const int connections = cloud.take_connections();
  char line[200];
  std::snprintf(line, sizeof line,
                "  %d triggers, none in the cloud, write pacing 0: %.0f ms, %.1f ms a push; %d connections opened",
                count, ms, ms / count, connections);
  write_stdout_line(line);
  write_stdout_line("    requests: " + counts_text(cloud.take_counts()));
  return 0;
}

// ---- Where a push's time goes ------------------------------------------------------
//
// Wine's winhttp.dll writes a request's headers and its body in two sends on
// a socket with Nagle's algorithm on, so the body waits for the server's
// delayed ACK of the headers (40 ms on Linux): most of a push's time here.
// No WinHTTP option turns Nagle off; to show what is left, the bench points
// winhttp.dll's import of WSASocketW, in this process only, at a wrapper
// that sets TCP_NODELAY. The program itself never does this.

using WsaSocketW = SOCKET(WSAAPI*)(int, int, int, LPWSAPROTOCOL_INFOW, GROUP, DWORD);
std::atomic<WsaSocketW> g_wsa_socket{nullptr};

SOCKET WSAAPI socket_without_delay(int family, int type, int protocol, LPWSAPROTOCOL_INFOW info, GROUP group,
                                   DWORD flags) {
  SOCKET socket = g_wsa_socket.load()(family, type, protocol, info, group, flags);
  if (socket != INVALID_SOCKET && type == SOCK_STREAM) {
    const int error = WSAGetLastError();
    BOOL on = TRUE;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
    WSASetLastError(error);
  }
  return socket;
}

// The slot of a module's import address table that holds ws2_32's
// WSASocketW, or nothing.
void** wsa_socket_import_slot(HMODULE module) {
  auto* base = reinterpret_cast<BYTE*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return nullptr;
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) return nullptr;
  for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); import->Name;
       ++import) {
    if (_stricmp(reinterpret_cast<const char*>(base + import->Name), "ws2_32.dll") != 0) continue;
    if (import->OriginalFirstThunk == 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(name->Name), "WSASocketW") == 0)
        return reinterpret_cast<void**>(&slots->u1.Function);
    }
  }
  return nullptr;
}

bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Gives why not, or nothing once WinHTTP's later sockets have Nagle off.
std::string turn_off_nagle_in_winhttp() {
  HMODULE module = GetModuleHandleW(L"winhttp.dll");
  if (!module) return "winhttp.dll is not loaded";
  void** slot = wsa_socket_import_slot(module);
  DWORD protection = 0;
  if (!slot) return "winhttp.dll does not import WSASocketW by name";
  if (!VirtualProtect(slot, sizeof(*slot), PAGE_READWRITE, &protection)) return "its import table is read-only";
  g_wsa_socket.store(reinterpret_cast<WsaSocketW>(*slot));
  *slot = reinterpret_cast<void*>(&socket_without_delay);
  DWORD ignored = 0;
  VirtualProtect(slot, sizeof(*slot), protection, &ignored);
  return {};
}

int run_first_pushes_without_nagle(const std::filesystem::path& folder) {
  if (!running_under_wine()) return 0;
  if (std::string why = turn_off_nagle_in_winhttp(); !why.empty()) {
    write_stdout_line("The same with Nagle's algorithm off on WinHTTP's sockets: not measured (" + why + ")");
    return 0;
  }
  write_stdout_line("The same with Nagle's algorithm off on WinHTTP's sockets in this process (Wine's winhttp.dll "
                    "sends a request's headers and body in two writes; the body otherwise waits for the "
                    "server's delayed ACK of the headers):");
  for (int count : {10, 100}) {
    if (int code = run_first_pushes(folder, count); code != 0) return code;
  }
  return 0;
}

int run_and_clean_up() {
  std::filesystem::path folder = temp_folder() / ("brevora_sync_bench_" + std::to_string(GetCurrentProcessId()));
  int code = run(folder);
  if (code == 0) {
    write_stdout_line("First sync against the same stand-in:");
    for (int count : {10, 100}) {
      code = run_first_pushes(folder, count);
      if (code != 0) break;
    }
  }
  if (code == 0) code = run_first_pushes_without_nagle(folder);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return code;
}

}  // namespace

int main() { return run_and_clean_up(); }
