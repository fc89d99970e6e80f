// Every key of the settings table, named once. No other file spells a key:
// a subsystem that needs another's key asks the owner for what it needs
// (tests/layering checks that no key is spelled anywhere else in src/).
//
// Beside each key: its value form and the subsystem that writes it. Value
// forms: flag ("true" or anything else), Unix time (decimal seconds),
// count (decimal, missing or unreadable counts as 0), text. The sign-out
// reset writes some keys to the empty text, or "0", to clear them.
#pragma once

namespace brevora {

// ---- Trigger store: the configuration (config.h) ---------------------------------
inline constexpr const char* kEnabledSetting = "enabled";               // flag; expansion switched on
inline constexpr const char* kShowPopupSetting = "show_popup";          // flag; matches previewed in the pop-up
inline constexpr const char* kConfigVersionSetting = "version";         // count; the configuration's layout

// ---- Editor windows ---------------------------------------------------------------
inline constexpr const char* kExportReminderSetting = "export_reminder_shown";  // flag; reset by every tray start
inline constexpr const char* kSampleTriggersSetting = "sample_triggers_initialized";  // flag; only ever deleted

// ---- Application shell ------------------------------------------------------------
inline constexpr const char* kFirstRunSetting = "first_run_notification_shown";  // flag; the first-run window shown
inline constexpr const char* kMenuRebuildSetting = "menu_rebuild_needed";  // flag; any thread asks the main loop
// Reserved: only the sign-out reset writes them.
inline constexpr const char* kSyncQueueSetting = "sync_queue";            // JSON array text; reset to "[]"
inline constexpr const char* kSyncLastErrorSetting = "sync_last_error";   // text; reset to the empty text

// ---- Account and sign-in ----------------------------------------------------------
inline constexpr const char* kSignInStartedSetting = "sign_in_started_at";  // Unix time; a browser sign-in waiting

// ---- Cloud sync and backup (sync_statistics.h, synced_triggers.h, cloud_backup.h) --
inline constexpr const char* kLastSyncAttemptSetting = "last_sync_attempt_at";   // Unix time; every run
inline constexpr const char* kLastSyncStatusSetting = "last_sync_status";        // "success", "conflict", "error"
inline constexpr const char* kLastCloudSyncSetting = "last_cloud_sync_at";       // Unix time; a clean run
inline constexpr const char* kSyncTotalSyncsSetting = "sync_total_syncs";        // count; clean runs
inline constexpr const char* kSyncTotalMappingsSetting = "sync_total_mappings";  // count; triggers pushed
inline constexpr const char* kSyncTotalConflictsSetting = "sync_total_conflicts";        // count
inline constexpr const char* kSyncTotalErrorsSetting = "sync_total_errors";              // count
inline constexpr const char* kSyncLastMappingsSetting = "sync_last_mappings_count";      // count; last run
inline constexpr const char* kSyncLastConflictsSetting = "sync_last_conflicts_count";    // count; last run
inline constexpr const char* kSyncLastErrorsSetting = "sync_last_errors_count";          // count; last run
inline constexpr const char* kSyncedTriggersSetting = "sync_synced_triggers";  // JSON text; per account
inline constexpr const char* kLastCloudBackupSetting = "last_cloud_backup_at";  // Unix time; read at exit

// ---- Updater (mod.h) --------------------------------------------------------------
inline constexpr const char* kAvailableUpdateSetting = "available_update_info";  // JSON text or the empty text
inline constexpr const char* kSkippedVersionsSetting = "skipped_update_versions";  // versions joined by ","
inline constexpr const char* kLastUpdateCheckSetting = "last_update_check_timestamp";  // Unix time
inline constexpr const char* kNextUpdateCheckHoursSetting = "next_update_check_hours";  // count; 24 when unusable

}  // namespace brevora
