/*
 * Checks the bookkeeping of open windows: which kinds are open, which ids they hold and when the
 * any-open flag drops. Tests that expect exact ids build a registry of their own, so counting
 * starts at 1 in each. The process-wide functions work on one shared registry instead, so a test
 * using them has to close what it opened.
 */
#include "window_registry.h"

#include <gtest/gtest.h>

namespace brevora {
namespace {

TEST(WindowRegistry, SecondOpenOfSameKindIsRefusedWithoutSideEffects) {
  WindowRegistry registry;
  auto first = registry.register_window(WindowKind::TriggersEditor);
  // ASSERT ends the test here, so the next line never dereferences an empty result.
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  EXPECT_TRUE(registry.any_window_open());

  EXPECT_FALSE(registry.register_window(WindowKind::TriggersEditor));
  EXPECT_EQ(registry.count_open_windows(), 1u);
  EXPECT_TRUE(registry.any_window_open());

  // The refused attempt must not have consumed an id.
  auto other = registry.register_window(WindowKind::About);
  ASSERT_TRUE(other);
  // TriggersEditor took id 1; had the refusal used one up, this would be 3.
  EXPECT_EQ(*other, 2u);
}

TEST(WindowRegistry, IdsKeepCountingAfterUnregister) {
  WindowRegistry registry;
  auto first = registry.register_window(WindowKind::TriggersEditor);
  registry.unregister_window(*first);
  EXPECT_FALSE(registry.is_window_open(WindowKind::TriggersEditor));
  auto second = registry.register_window(WindowKind::TriggersEditor);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(*second, 2u);
  // A closed window's id still resolves to its kind, though only id 2 is listed as open.
  EXPECT_EQ(registry.kind_of(1), WindowKind::TriggersEditor);
  EXPECT_EQ(registry.list_open_window_ids(), std::vector<uint32_t>{2});
}

TEST(WindowRegistry, InsertEntrySkipsTheOpenTest) {
  WindowRegistry registry;
  registry.insert_window_entry(WindowKind::ImportDialog);
  registry.insert_window_entry(WindowKind::ImportDialog);
  // The count is of entries, not of distinct kinds.
  EXPECT_EQ(registry.count_open_windows(), 2u);
  EXPECT_FALSE(registry.register_window(WindowKind::ImportDialog));
}

TEST(WindowRegistry, AnyOpenFlagFollowsTheLastOpenEntry) {
  WindowRegistry registry;
  auto a = *registry.register_window(WindowKind::About);
  auto b = *registry.register_window(WindowKind::ConflictResolution);
  registry.unregister_window(a);
  EXPECT_TRUE(registry.any_window_open());
  // With b still open, counting these calls down blindly from 2 would clear the flag too early.
  registry.unregister_window(a);    // twice: no change
  registry.unregister_window(999);  // never handed out
  EXPECT_TRUE(registry.any_window_open());
  EXPECT_EQ(registry.count_open_windows(), 1u);
  registry.unregister_window(b);
  EXPECT_FALSE(registry.any_window_open());
  EXPECT_EQ(registry.count_open_windows(), 0u);
}

TEST(WindowRegistry, CloseAllForgetsEveryWindow) {
  WindowRegistry empty;
  empty.close_all_windows();
  EXPECT_FALSE(empty.any_window_open());
  EXPECT_EQ(empty.count_open_windows(), 0u);

  WindowRegistry registry;
  registry.register_window(WindowKind::TriggersEditor);
  registry.insert_window_entry(WindowKind::ConfigOperationInProgress);
  registry.close_all_windows();
  EXPECT_FALSE(registry.any_window_open());
  EXPECT_TRUE(registry.list_open_window_ids().empty());
  // Closing everything must also free the kinds, or this would be refused as a second open.
  EXPECT_TRUE(registry.register_window(WindowKind::TriggersEditor));
}

TEST(WindowRegistry, ProcessWideFunctionsShareOneRegistry) {
  auto id = register_window(WindowKind::FirstRunNotification);
  ASSERT_TRUE(id);
  EXPECT_TRUE(any_window_open());
  EXPECT_TRUE(window_registry().is_window_open(WindowKind::FirstRunNotification));
  // The shared registry outlives this test, so an entry left open would carry over into later
  // ones.
  unregister_window(*id);
  EXPECT_FALSE(any_window_open());
}

TEST(WindowRegistry, KindNamesForLogLines) {
  EXPECT_EQ(window_kind_name(WindowKind::TriggersEditor), "TriggersEditor");
  EXPECT_EQ(window_kind_name(WindowKind::ImportDialog), "ImportDialog");
  EXPECT_EQ(window_kind_name(WindowKind::ConfigOperationInProgress), "ConfigOperationInProgress");
}

}  // namespace
}  // namespace brevora
