#include "deep_link.h"

#include <windows.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "account_hooks.h"
#include "app_version.h"
#include "auth.h"
#include "browser_sign_in.h"
#include "console.h"
#include "database.h"
#include "hardware_id.h"
#include "menu_request.h"
#include "runtime.h"
#include "text.h"
#include "win32.h"

namespace brevora {

namespace {

std::filesystem::path auth_error_path() { return temp_folder() / kAuthErrorFileName; }

struct PostSignInJob {
  std::string id_token;
  std::string uid;
  bool pull_only = false;
};

void post_sign_in_sync_thread(PostSignInJob job) {
  auto hardware_id = generate_hardware_id();
  if (!hardware_id) return;
  auto verified = block_on([&] { return verify_device(job.id_token, *hardware_id); });
  if (!verified && !register_device_blocking(job.id_token, *hardware_id, kAppVersion)) return;

  auto cloud = open_cloud_session(job.id_token, job.uid, TriggerReload::Yes);
  if (!cloud) return;
  auto pulled = (*cloud)->pull_triggers();
  if (!pulled) {
    // A device the service forgot is refused until it registers again.
    const std::string error = pulled.error().full_message();
    if ((contains(error, "permission") || contains(error, "403") || contains(error, "PERMISSION_DENIED")) &&
        register_device_blocking(job.id_token, *hardware_id, kAppVersion))
      (void)(*cloud)->pull_triggers();
  }
  // What was added here while signed out goes up now, not at the exit.
  if (job.pull_only)
    request_cloud_sync();
  else
    (void)(*cloud)->sync_triggers(std::nullopt);
}

}  // namespace

// ---- Hand-over files ---------------------------------------------------------

std::optional<std::string> take_handover_file(const std::filesystem::path& path) {
  std::string content;
  {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream bytes;
    bytes << file.rdbuf();
    if (file.bad()) return std::nullopt;
    content = bytes.str();
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (!is_valid_utf8(content)) {
    secure_clear(content);
    return std::nullopt;
  }
  return content;
}

namespace {

// "D:P(A;;FA;;;<user>)": full access for the current user, nothing
// inherited, nobody else.
Result<std::wstring> user_only_descriptor() {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token))
    return last_error("Failed to open process token");
  UniqueHandle token(raw_token);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> buffer(size ? size : 1);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return last_error("Failed to read the current user");
  wchar_t* sid_text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid_text))
    return last_error("Failed to format the current user");
  std::wstring descriptor = L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")";
  LocalFree(sid_text);
  return descriptor;
}

}  // namespace

Status write_private_file(const std::filesystem::path& path, std::string_view content) {
  auto descriptor_text = user_only_descriptor();
  if (!descriptor_text) return std::move(descriptor_text).error();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor_text->c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr))
    return last_error("Failed to build the file's access rules");
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  // An existing file keeps its own access rules when it is overwritten, so
  // it is replaced instead.
  DeleteFileW(path.c_str());
  HANDLE raw = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD create_error = GetLastError();
  LocalFree(descriptor);
  UniqueHandle file(raw);
  if (!file) {
    SetLastError(create_error);
    return last_error("Failed to create " + to_utf8(path.filename().wstring()));
  }
  size_t written_total = 0;
  while (written_total < content.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - written_total, 1 << 20));
    if (!WriteFile(file.get(), content.data() + written_total, chunk, &written, nullptr) || written == 0)
      return last_error("Failed to write " + to_utf8(path.filename().wstring()));
    written_total += written;
  }
  return success();
}

std::filesystem::path deep_link_handover_path() { return temp_folder() / kDeepLinkFileName; }

Status write_deep_link_handover(std::string_view link) {
  // The link carries sign-in tokens: readable by the current user only.
  if (auto written = write_private_file(deep_link_handover_path(), link); !written)
    return Error("Failed to write deep link file", std::move(written).error());
  // No running instance listening: the file waits for its first pass.
  if (UniqueHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, kDeepLinkHandoverEventName)); event)
    SetEvent(event.get());
  return success();
}

Result<UniqueHandle> create_deep_link_handover_event() {
  UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, kDeepLinkHandoverEventName));
  if (!event) return Error("Failed to create the deep-link hand-over event: " + windows_error_message(GetLastError()));
  return event;
}

std::string mask_deep_link_tokens(std::string_view link) {
  std::string masked(link);
  for (const std::string key : {"token=", "refresh_token="}) {
    size_t pos = 0;
    while ((pos = masked.find(key, pos)) != std::string::npos) {
      // Only whole parameter names: "refresh_token=" also ends in "token=".
      const bool starts_parameter = pos > 0 && (masked[pos - 1] == '?' || masked[pos - 1] == '&');
      const size_t value_start = pos + key.size();
      if (!starts_parameter) {
        pos = value_start;
        continue;
      }
      const size_t value_end = masked.find_first_of("&#", value_start);
      const size_t length = (value_end == std::string::npos ? masked.size() : value_end) - value_start;
      masked.replace(value_start, length, "***");
      pos = value_start + 3;
    }
  }
  return masked;
}

void write_auth_error_file(std::string_view text) { (void)write_private_file(auth_error_path(), text); }

void process_deep_link_handover() {
  // Deleted as soon as it is read: the link carries tokens and is used once.
  auto content = take_handover_file(deep_link_handover_path());
  if (!content) return;
  // A refused text is never printed with its query: it may hold tokens.
  if (!has_deep_link_scheme(*content)) {
    write_stderr_line("Found deep link file: " + link_without_query(*content));
    return;
  }
  write_stderr_line("Found deep link file: " + mask_deep_link_tokens(*content));
  std::error_code ignored;

  write_stderr_line("Processing deep link in running instance...");
  // A link nobody asked for is dropped without leaving any trace.
  if (auto pending = require_pending_sign_in(); !pending) {
    write_stderr_line("Failed to handle deep link in running instance: " + pending.error().message());
    return;
  }
  if (auto handled = handle_auth_deep_link(*content); handled) {
    std::filesystem::remove(auth_error_path(), ignored);
    write_stderr_line("Deep link processed successfully!");
  } else {
    const std::string error = handled.error().full_message();
    write_auth_error_file("Authentication failed: " + error);
    write_stderr_line("Failed to handle deep link in running instance: " + error);
  }
}

Status handle_auth_deep_link(std::string_view link) {
  // Only the answer to a sign-in started here is taken; any other link
  // could sign the program into someone else's account.
  if (auto pending = require_pending_sign_in(); !pending) return pending;
  if (auto auth_error = parse_auth_error_url(link)) {
    clear_pending_sign_in();
    write_auth_error_file(auth_error->second);
    return Error("Authentication error: " + auth_error->second);
  }
  auto tokens = parse_auth_url(link);
  if (!tokens) return std::move(tokens).error();
  SecretString id_token(std::move(tokens->first));
  SecretString link_refresh_token(std::move(tokens->second));

  auto user = validate_token_and_get_user_blocking(id_token.str());
  if (!user) return std::move(user).error();
  auto hardware_id = generate_hardware_id();
  if (!hardware_id) return std::move(hardware_id).error();
  if (auto registered = register_device_blocking(id_token.str(), *hardware_id, kAppVersion); !registered)
    return std::move(registered).error();

  // The refresh-token request runs before the database is locked: the
  // bridge keeps serving the keyboard hook meanwhile, and the hook may need
  // the database.
  SecretString refresh_token(link_refresh_token.str());
  if (refresh_token.str().empty()) {
    if (auto fetched = fetch_refresh_token_blocking(id_token.str()); fetched && !fetched->empty())
      refresh_token = SecretString(std::move(*fetched));
  }
  auto token = refresh_token.str().empty()
                   ? auth_token_from_user_info(id_token.str(), *user, *hardware_id)
                   : auth_token_from_user_info_with_refresh(id_token.str(), refresh_token.str(), *user, *hardware_id);
  if (!token) return std::move(token).error();
  {
    auto db = get_database().lock();
    if (auto stored = store_auth_token(*db, *token); !stored) return stored;
  }
  clear_pending_sign_in();
  request_menu_rebuild();
  spawn_post_sign_in_sync(*token, true);
  return success();
}

void spawn_post_sign_in_sync(const AuthToken& token, bool pull_only) {
  PostSignInJob job{token.id_token, token.uid, pull_only};
  try {
    std::thread(post_sign_in_sync_thread, std::move(job)).detach();
  } catch (const std::system_error&) {
    // A thread that cannot start is given up; the next sync catches up.
  }
}

void acquire_refresh_token_after_delay() {
  runtime_handle().spawn_after(std::chrono::milliseconds(500), [] {
    Result<std::optional<AuthToken>> stored = std::optional<AuthToken>();
    {
      auto db = get_database().lock();
      stored = load_auth_token(*db);
    }
    if (!stored || !stored->has_value()) return;
    AuthToken token = std::move(**stored);
    if (!token.refresh_token.empty() || is_expired(token.expires_at)) return;
    // Inside a task: the request runs here, never through a bridge.
    auto fetched = fetch_refresh_token(token.id_token);
    if (!fetched) return;
    (void)complete_with_refresh_token(token, *fetched);
    secure_clear(*fetched);
  });
}

}  // namespace brevora
