// The account tray commands other than sign-in/sign-out: the manual cloud
// backup and the pages of the web dashboard, opened signed in through the
// maker's single sign-on.
#include "account_commands.h"

#include <windows.h>

#include <optional>

#include "auth.h"
#include "auth_api.h"
#include "auth_token.h"
#include "cloud_backup.h"
#include "console.h"
#include "database.h"
#include "firestore.h"
#include "http_client.h"
#include "logging.h"
#include "runtime.h"
#include "session.h"
#include "text.h"
#include "toast_queue.h"
#include "win32.h"

namespace brevora {

std::string_view dashboard_path(DashboardPage page) {
  switch (page) {
    case DashboardPage::AccountDashboard:
      return "/dashboard";
    case DashboardPage::CloudBackups:
      return "/dashboard/apps/brevora?tab=backups";
    case DashboardPage::Devices:
      return "/dashboard/apps/brevora?tab=devices";
    case DashboardPage::CloudTriggers:
      return "/dashboard/apps/brevora?tab=mappings";
  }
  return "/dashboard";
}

std::string direct_dashboard_address(DashboardPage page) {
  return maker_web_base() + std::string(dashboard_path(page));
}

// ---- Checking and opening addresses ---------------------------------------------

Status check_signed_in_address(std::string_view address, std::string_view web_base) {
  auto expected = parse_http_url(web_base);
  if (!expected) return Error("The maker's web address cannot be read", std::move(expected).error());
  const std::string refusal = "The signed-in address is not an https address on " + expected->host;
  // Browsers read a backslash in an address as a slash, which would let an
  // authority that looks like ours lead somewhere else.
  if (address.find('\\') != std::string_view::npos) return Error(refusal);
  auto parsed = parse_http_url(address);
  if (!parsed) return Error(refusal);
  if (!parsed->secure) return Error(refusal);
  if (parsed->host != expected->host) return Error(refusal);
  return success();
}

Status open_in_default_browser(const std::string& address) {
  // The wait runs on a worker while the main thread keeps serving its
  // messages (the keyboard hook above all).
  return block_on([&]() -> Status {
    Status opened = open_in_browser(address, "the address", {kBrowserLauncherWait});
    if (opened) return opened;
    // Every message built on this one names the page itself: what it needs
    // is the reason.
    return Error(opened.error().cause()->full_message());
  });
}

// ---- Backup Triggers to Cloud ----------------------------------------------------

namespace {

struct BackupAccount {
  std::string id_token;
  std::string user_id;
};

// The stored record's ID token and user id; nothing (after saying why)
// when there is none or it cannot be read.
std::optional<BackupAccount> backup_account() {
  auto db = get_database().lock();
  auto stored = load_auth_token(*db);
  if (!stored) {
    write_stderr_line("Failed to get auth token: " + stored.error().message());
    show_toast("Failed to get authentication token. Please sign in again.", true);
    return std::nullopt;
  }
  if (!stored->has_value()) {
    show_toast("Please sign in to backup triggers to cloud.", false);
    return std::nullopt;
  }
  return BackupAccount{(*stored)->id_token, (*stored)->uid};
}

}  // namespace

bool run_backup_to_cloud_command() {
  switch (refresh_session_if_needed()) {
    case SessionState::SignedIn:
      break;
    case SessionState::SignedOut:
      show_toast("Please sign in to backup triggers to cloud.", false);
      return false;
    case SessionState::Unreachable:
      show_account_unreachable_toast();
      return false;
  }
  std::optional<BackupAccount> account = backup_account();
  if (!account) return false;
  show_toast("Creating cloud backup...", false);

  CloudSyncManager manager = CloudSyncManager::with_program_reload();
  Status initialized = initialize_firestore(manager, account->id_token, account->user_id);
  secure_clear(account->id_token);
  if (!initialized) {
    write_stderr_line("Failed to initialize cloud backup manager: " + initialized.error().message());
    show_toast("Failed to initialize cloud backup: " + initialized.error().message(), true);
    return false;
  }
  auto backup = create_cloud_backup_blocking(manager);
  if (!backup) {
    write_stderr_line("Failed to create cloud backup: " + backup.error().message());
    show_toast("Failed to backup triggers to cloud: " + backup.error().message(), true);
    return false;
  }
  show_toast("Triggers backed up to cloud successfully.", false);
  return false;
}

// ---- Dashboard pages -------------------------------------------------------------

namespace {

void debug(const std::string& line) {
  if (debug_log_enabled()) log_debug(line);
}

// The signed-in address for the page, checked; the error says why there is
// none (the exchange failed, or the answer was refused).
Result<std::string> signed_in_address(const AuthToken& token, DashboardPage page) {
  auto address = sso_redirect_blocking(token.id_token, std::string(dashboard_path(page)));
  if (!address) return std::move(address).error();
  if (Status checked = check_signed_in_address(*address, maker_web_base()); !checked) {
    secure_clear(*address);
    return std::move(checked).error();
  }
  return address;
}

bool is_refusal(const Error& error) { return error.message().rfind("The signed-in address is not", 0) == 0; }

// The texts that tell the two pages with a fallback apart.
struct FallbackTexts {
  const char* called;         // debug line on entry
  const char* sso_failed;     // warning, followed by the error
  const char* opened_sso;     // debug line after the signed-in address opened
  const char* falling_back;   // debug line after it failed to open
  const char* opened_direct;  // debug line, followed by the address
  const char* direct_failed;  // debug line, followed by the error
  const char* direct_toast;   // error toast, followed by the error
};

constexpr FallbackTexts kDashboardTexts{
    "open_account_dashboard() called",
    "[WARNING] SSO failed, falling back to direct dashboard link: ",
    "Opened dashboard via SSO redirect URL",
    "[WARNING] Falling back to direct dashboard link",
    "Opened dashboard URL: ",
    "[ERROR] Failed to open dashboard URL in browser: ",
    "Failed to open dashboard: ",
};

constexpr FallbackTexts kBackupsTexts{
    "open_cloud_backups_dashboard() called",
    "[WARNING] SSO failed, falling back to direct backups link: ",
    "Opened backups dashboard via SSO redirect URL",
    "[WARNING] Falling back to direct backups link",
    "Opened backups URL: ",
    "[ERROR] Failed to open backups URL in browser: ",
    "Failed to open backups dashboard: ",
};

void open_direct_page(DashboardPage page, const FallbackTexts& texts) {
  const std::string address = direct_dashboard_address(page);
  Status opened = open_in_default_browser(address);
  if (opened) {
    debug(texts.opened_direct + address);
    return;
  }
  debug(texts.direct_failed + opened.error().message());
  show_toast(texts.direct_toast + opened.error().message(), true);
}

void open_page_with_fallback(DashboardPage page, const FallbackTexts& texts) {
  debug(texts.called);
  switch (refresh_session_if_needed()) {
    case SessionState::SignedIn:
      break;
    case SessionState::SignedOut:
      return open_direct_page(page, texts);
    case SessionState::Unreachable:
      // These pages open directly whenever signing on cannot be done.
      show_account_unreachable_toast();
      return open_direct_page(page, texts);
  }
  auto token = ensure_valid_token();
  if (!token) {
    debug("[WARNING] Failed to ensure valid token for SSO, falling back to direct link: " + token.error().message());
    return open_direct_page(page, texts);
  }
  auto address = signed_in_address(*token, page);
  secure_clear(token->id_token);
  secure_clear(token->refresh_token);
  if (!address) {
    const std::string warning = texts.sso_failed + address.error().message();
    debug(warning);
    write_stderr_line(warning);
    if (is_refusal(address.error())) show_toast(address.error().message(), true);
    return open_direct_page(page, texts);
  }
  debug("Opening SSO redirect URL in browser (length: " + std::to_string(address->size()) + ")");
  Status opened = open_in_default_browser(*address);
  secure_clear(*address);
  if (opened) {
    debug(texts.opened_sso);
    return;
  }
  debug("[ERROR] Failed to open SSO redirect URL in browser: " + opened.error().message());
  write_stderr_line("[ERROR] Failed to open SSO redirect URL: " + opened.error().message());
  debug(texts.falling_back);
  open_direct_page(page, texts);
}

// The texts that tell the two pages without a fallback apart.
struct StrictTexts {
  const char* open_failed_line;    // "[ERROR] Failed to open ... URL in browser: " + error
  const char* open_failed_toast;   // when the direct page fails to open
  const char* token_failed_toast;  // followed by the error
  const char* sso_failed_line;     // followed by the error
  const char* sso_failed_toast;
  const char* signed_in_failed_line;  // followed by the error
};

constexpr StrictTexts kDevicesTexts{
    "[ERROR] Failed to open devices URL in browser: ",
    "Failed to open device management page in browser.",
    "Failed to open device management page: ",
    "[ERROR] Failed to get SSO URL for device management: ",
    "Failed to authenticate for device management. Please try again.",
    "[ERROR] Failed to open device management URL: ",
};

constexpr StrictTexts kCloudTriggersTexts{
    "[ERROR] Failed to open triggers URL in browser: ",
    "Failed to open cloud triggers page in browser.",
    "Failed to open cloud triggers page: ",
    "[ERROR] Failed to get SSO URL for cloud triggers: ",
    "Failed to authenticate for cloud triggers. Please try again.",
    "[ERROR] Failed to open cloud triggers URL: ",
};

void open_page_signed_in_only(DashboardPage page, const StrictTexts& texts) {
  const SessionState session = refresh_session_if_needed();
  if (session == SessionState::Unreachable) {
    // Signed in, but the page cannot be signed on to: these pages give up.
    show_account_unreachable_toast();
    return;
  }
  if (session == SessionState::SignedOut) {
    if (Status opened = open_in_default_browser(direct_dashboard_address(page)); !opened) {
      write_stderr_line(texts.open_failed_line + opened.error().message());
      show_toast(texts.open_failed_toast, true);
    }
    return;
  }
  auto token = ensure_valid_token();
  if (!token) {
    write_stderr_line("[WARNING] Failed to ensure valid token for SSO, falling back to direct link: " +
                      token.error().message());
    if (Status opened = open_in_default_browser(direct_dashboard_address(page)); !opened) {
      write_stderr_line(texts.open_failed_line + opened.error().message());
      show_toast(texts.token_failed_toast + opened.error().message(), true);
    }
    return;
  }
  auto address = signed_in_address(*token, page);
  secure_clear(token->id_token);
  secure_clear(token->refresh_token);
  if (!address) {
    write_stderr_line(texts.sso_failed_line + address.error().message());
    show_toast(texts.sso_failed_toast, true);
    return;
  }
  Status opened = open_in_default_browser(*address);
  secure_clear(*address);
  if (!opened) {
    write_stderr_line(texts.signed_in_failed_line + opened.error().message());
    show_toast(texts.open_failed_toast, true);
  }
}

}  // namespace

bool run_dashboard_command(DashboardPage page) {
  switch (page) {
    case DashboardPage::AccountDashboard:
      open_page_with_fallback(page, kDashboardTexts);
      break;
    case DashboardPage::CloudBackups:
      open_page_with_fallback(page, kBackupsTexts);
      break;
    case DashboardPage::Devices:
      open_page_signed_in_only(page, kDevicesTexts);
      break;
    case DashboardPage::CloudTriggers:
      open_page_signed_in_only(page, kCloudTriggersTexts);
      break;
  }
  return false;
}

}  // namespace brevora
