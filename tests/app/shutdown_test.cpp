// The decisions of the shutdown sequence that do not need a running program.
#include "shutdown.h"

#include <gtest/gtest.h>

namespace brevora {
namespace {

TEST(AutomaticBackup, IsDueWhenMissingOrThirtyDaysOld) {
  const int64_t now = 1'750'000'000;
  const int64_t day = 86'400;
  struct Case {
    std::optional<std::string> stored;
    BackupDecision::Kind kind;
    int64_t days;
  };
  const Case cases[] = {
      {std::nullopt, BackupDecision::Kind::FirstBackup, 0},
      {std::to_string(now - 30 * day), BackupDecision::Kind::Due, 30},
      {std::to_string(now - 400 * day), BackupDecision::Kind::Due, 400},
      {std::to_string(now - 30 * day + 3600), BackupDecision::Kind::NotDue, 29},  // 29 days 23 hours
      {std::to_string(now), BackupDecision::Kind::NotDue, 0},
      {std::to_string(now + 10 * day), BackupDecision::Kind::NotDue, -10},  // in the future: no backup
      {"2024-05-01", BackupDecision::Kind::Skip, 0},
      {"", BackupDecision::Kind::FirstBackup, 0},  // cleared by a sign-out
      {" 1700000000", BackupDecision::Kind::Skip, 0},
      {"99999999999999999999", BackupDecision::Kind::Skip, 0},
      {"9000000000000", BackupDecision::Kind::Skip, 0},  // past the representable years
  };
  for (const auto& c : cases) {
    const auto decision = automatic_backup_decision(c.stored, now);
    EXPECT_EQ(decision.kind, c.kind) << c.stored.value_or("<none>");
    EXPECT_EQ(decision.days, c.days) << c.stored.value_or("<none>");
  }
}

TEST(OpenWindowsAtExit, AreNamedByKindAndId) {
  WindowRegistry registry;
  registry.insert_window_entry(WindowKind::About);                                   // id 1, closed below
  const uint32_t editor = registry.insert_window_entry(WindowKind::TriggersEditor);  // id 2
  registry.unregister_window(1);
  EXPECT_EQ(collect_open_window_kinds(registry, registry.list_open_window_ids()),
            std::vector<std::string>{"TriggersEditor(" + std::to_string(editor) + ")"});
  // Ids without an entry are left out.
  EXPECT_EQ(collect_open_window_kinds(registry, {editor, 99}), std::vector<std::string>{"TriggersEditor(2)"});
}

}  // namespace
}  // namespace brevora
