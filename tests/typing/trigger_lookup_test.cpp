/*
 * Checks how the trigger at the end of a typed buffer is found, and how the lookup is filled from
 * stored rows. The index search is compared with a plain scan throughout, first on a table of
 * rules and then on random triggers and buffers, including buffers that grow key by key as in real
 * typing. The database tests go through a fixture that starts with an empty table, and they show
 * that a lookup is a snapshot: it changes only on a rebuild, and a failed rebuild leaves it as it
 * was.
 */
#include "trigger_lookup.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "capture_stderr.h"
#include "temp_dir.h"

namespace brevora {
namespace {

StoredMapping row(std::string trigger, std::string replacement = "r") {
  StoredMapping mapping;
  mapping.trigger = std::move(trigger);
  mapping.plaintext = std::move(replacement);
  return mapping;
}

// Builds a lookup without a database. The order of the list is kept in the rows, which matters for
// triggers of equal length.
TriggerLookup lookup_of(const std::vector<std::string>& triggers) {
  std::vector<StoredMapping> rows;
  for (const auto& trigger : triggers) rows.push_back(row(trigger, "for " + trigger));
  TriggerLookup lookup;
  lookup.assign(std::move(rows));
  return lookup;
}

// Turns a match into its trigger text, so that no match and a wrong match read clearly in a
// failure, and so that matches from different lookup objects can be compared by content.
std::optional<std::string> found_trigger(const TriggerMatch& mapping) {
  if (!mapping) return std::nullopt;
  return std::string(mapping->trigger);
}

struct LookupCase {
  const char* name;
  std::vector<std::string> triggers;
  std::string buffer;
  std::optional<std::string> match;
};

class LookupRules : public testing::TestWithParam<LookupCase> {};

// The expected answer is written out in the table, so an error shared by both searches is caught
// here, which the random comparisons cannot do.
TEST_P(LookupRules, IndexAndScanGiveTheRuleAnswer) {
  const LookupCase& c = GetParam();
  const TriggerLookup lookup = lookup_of(c.triggers);
  EXPECT_EQ(found_trigger(lookup.find(c.buffer)), c.match) << "index";
  EXPECT_EQ(found_trigger(lookup.find_by_scan(c.buffer)), c.match) << "scan";
}

// 996 letters and the four bytes of .omw make exactly 1000, the longest buffer still searched; the
// next constant is one byte over.
const std::string kLong1000 = std::string(996, 'x') + ".omw";
const std::string kLong1001 = std::string(997, 'x') + ".omw";

// A trigger matches when it ends the buffer, in the same case, and either fills it or follows a
// character that is neither letter nor digit. The longest that qualifies wins, but one that fails
// is only passed over: in xa;b the trigger a;b follows x, so b, which follows the semicolon, is
// taken. The character before is read as a whole one, so é blocks a match while the ideographic
// space allows it.
INSTANTIATE_TEST_SUITE_P(Table, LookupRules,
                         testing::Values(LookupCase{"whole_buffer", {"omw"}, "omw", "omw"},
                                         LookupCase{"whole_buffer_of_punctuation", {".x"}, ".x", ".x"},
                                         LookupCase{"longest_after_punctuation", {"mw", "omw"}, "x.omw", "omw"},
                                         LookupCase{
                                             "letter_before_every_candidate", {"mw", "omw"}, "xomw", std::nullopt},
                                         LookupCase{"longest_passed_over_shorter_taken", {"a;b", "b"}, "xa;b", "b"},
                                         LookupCase{"comma_before", {"omw"}, "x,omw", "omw"},
                                         LookupCase{"space_before", {"omw"}, "x omw", "omw"},
                                         LookupCase{"tab_before", {"omw"}, "x\tomw", "omw"},
                                         LookupCase{"line_feed_before", {"omw"}, "x\nomw", "omw"},
                                         LookupCase{"no_break_space_before", {"omw"}, "x\u00A0omw", "omw"},
                                         LookupCase{"ideographic_space_before", {"omw"}, "x\u3000omw", "omw"},
                                         LookupCase{"underscore_before", {"omw"}, "_omw", "omw"},
                                         LookupCase{"tilde_before", {"omw"}, "~omw", "omw"},
                                         LookupCase{"at_sign_before", {"omw"}, "a@omw", "omw"},
                                         LookupCase{"digit_before", {"omw"}, "1omw", std::nullopt},
                                         LookupCase{"non_ascii_letter_before", {"omw"}, "éomw", std::nullopt},
                                         LookupCase{"non_ascii_trigger", {"café"}, "x café", "café"},
                                         LookupCase{"case_differs", {"omw"}, "OMW", std::nullopt},
                                         LookupCase{"case_differs_in_suffix", {"Omw"}, "x.omw", std::nullopt},
                                         LookupCase{"not_at_the_end", {"omw"}, "omw.", std::nullopt},
                                         LookupCase{"empty_buffer", {"omw"}, "", std::nullopt},
                                         LookupCase{"empty_trigger_never_indexed", {""}, "x", std::nullopt},
                                         LookupCase{"buffer_of_1000_bytes", {"omw"}, kLong1000, "omw"},
                                         LookupCase{"buffer_over_1000_bytes_refused", {"omw"}, kLong1001, std::nullopt},
                                         LookupCase{"trigger_longer_than_buffer", {"xomw"}, "omw", std::nullopt},
                                         LookupCase{"no_triggers", {}, "omw", std::nullopt}),
                         [](const testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

// Small alphabets give many shared suffixes, separators and near misses.
TEST(TriggerLookup, IndexAgreesWithScanOnRandomTriggersAndBuffers) {
  const std::vector<std::string> alphabet = {"a", "b", "c", "A", ".", " ", ",", "é", "\u3000", "1"};
  // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
  std::mt19937 random(20240131);
  auto text_of_length = [&](size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    return text;
  };
  int matches = 0;
  int misses = 0;
  for (int round = 0; round < 40; ++round) {
    std::set<std::string> unique;
    // From 1 to 300 distinct triggers per round. Lengths up to six over ten symbols leave far more
    // strings than that, so the filling loop ends.
    const size_t trigger_count = 1 + random() % 300;
    while (unique.size() < trigger_count) unique.insert(text_of_length(1 + random() % 6));
    std::vector<std::string> triggers(unique.begin(), unique.end());
    // The set hands its strings out sorted, so they are shuffled to keep the lookup from depending
    // on sorted input.
    std::shuffle(triggers.begin(), triggers.end(), random);
    const TriggerLookup lookup = lookup_of(triggers);

    for (int probe = 0; probe < 500; ++probe) {
      std::string buffer = text_of_length(random() % 12);
      // About half the buffers end in a real trigger; random text alone would match too seldom.
      // Whether it counts still depends on the character before it.
      if (random() % 2) buffer += triggers[random() % triggers.size()];
      const TriggerMatch found = lookup.find(buffer);
      // Both answers come from the same lookup, so the matches themselves are compared, not only
      // their texts.
      ASSERT_EQ(found, lookup.find_by_scan(buffer)) << "buffer '" << buffer << "'";
      ++(found ? matches : misses);
    }
  }
  // Both outcomes must be common, or the comparison proves little.
  EXPECT_GT(matches, 2000);
  // There are 20000 probes in all, so each outcome must make up more than a tenth of them.
  EXPECT_GT(misses, 2000);
}

// Typing as the engine does, key by key: every lookup continues the walk of
// the one before or starts afresh (after a clear, a trim, a backspace or an
// unrelated buffer), and each answer must be the scan's. A second lookup
// that never sees the earlier buffers answers each one from scratch.
TEST(TriggerLookup, KeyByKeyAnswersAreTheScansAndTheFreshWalks) {
  const std::vector<std::string> alphabet = {"a", "b", "c", ".", ";", "é", "\u3000", "\u00A0", "1"};
  std::mt19937 random(20261216);
  auto text_of_length = [&](size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    return text;
  };
  int matches = 0;
  int continued = 0;
  for (int round = 0; round < 30; ++round) {
    std::set<std::string> unique;
    const size_t trigger_count = 1 + random() % 200;
    // Now and then one long trigger, so the walk keeps more than a few bytes.
    const size_t longest = round % 3 == 0 ? 40 : 6;
    while (unique.size() < trigger_count) unique.insert(text_of_length(1 + random() % longest));
    std::vector<std::string> triggers(unique.begin(), unique.end());
    const TriggerLookup typed = lookup_of(triggers);
    // Copied before any search and never searched itself, so it holds no progress from earlier
    // buffers.
    const TriggerLookup fresh = typed;

    std::string buffer;
    std::string previous;
    for (int key = 0; key < 2000; ++key) {
      // Fifteen of the twenty values append one symbol, so most keys continue the buffer before;
      // the five cases each break or stretch that pattern.
      switch (random() % 20) {
        case 0:
          buffer.clear();
          break;  // an accept key
        case 1:
          // Removes one byte, not one character, so a multi-byte symbol may be left cut in the
          // middle. The searches must agree on such buffers too.
          if (!buffer.empty()) buffer.pop_back();
          break;  // backspace
        case 2:
          buffer = text_of_length(random() % 50);
          break;  // some other text
        case 3:   // an earlier byte changed
          // The first four symbols are single ASCII bytes, so one byte is overwritten and the
          // length stays the same. With the symbol appended afterwards the buffer looks like a
          // continuation by its size but is not one, which catches a walk resumed on length alone.
          if (!buffer.empty()) buffer[random() % buffer.size()] = alphabet[random() % 4][0];
          buffer += alphabet[random() % alphabet.size()];
          break;
        case 4:
          buffer += triggers[random() % triggers.size()];
          break;
        default:
          buffer += alphabet[random() % alphabet.size()];
          break;
      }
      // Drops bytes from the front once there are more than 200, keeping the last 150, so the end
      // stays the same while every position shifts.
      if (buffer.size() > 200) buffer.erase(0, buffer.size() - 150);
      // Counts the keys whose buffer extends or equals the one before. This proves that the
      // continuing path was really exercised, and it must be read before previous is replaced.
      if (buffer.starts_with(previous) && !previous.empty()) ++continued;
      previous = buffer;

      const TriggerMatch found = typed.find(buffer);
      ASSERT_EQ(found, typed.find_by_scan(buffer)) << "key " << key << ", buffer '" << buffer << "'";
      // A new copy for every key, so this search starts without memory of earlier buffers.
      const TriggerLookup from_scratch = fresh;
      // Compared by trigger text because the two matches belong to different lookup objects.
      ASSERT_EQ(found_trigger(from_scratch.find(buffer)), found_trigger(found)) << "buffer '" << buffer << "'";
      if (found) ++matches;
    }
  }
  EXPECT_GT(matches, 3000);
  // Half of the 60000 keys at least must be continuations, or the test would mostly repeat the
  // fresh search.
  EXPECT_GT(continued, 30000);
}

// Sorting by length must be stable: abcd stays before efgh, and ab before cd, as in the input.
TEST(TriggerLookup, EntriesLongestFirstKeepingListOrderForEqualLengths) {
  const TriggerLookup lookup = lookup_of({"ab", "abcd", "cd", "x", "efgh"});
  std::vector<std::string> order;
  for (const auto& entry : lookup.entries()) order.push_back(entry.first);
  EXPECT_EQ(order, (std::vector<std::string>{"abcd", "efgh", "ab", "cd", "x"}));
}

// The unreadable row yields nothing for x.omw, and mw cannot step in there because the letter o
// stands before it. The second buffer shows that the readable row still works beside it.
TEST(TriggerLookup, UnreadableRowIsNeverMatched) {
  std::vector<StoredMapping> rows{row("omw")};
  rows[0].unreadable = true;
  rows[0].plaintext.reset();
  rows.push_back(row("mw"));
  TriggerLookup lookup;
  lookup.assign(std::move(rows));
  EXPECT_EQ(found_trigger(lookup.find("x.omw")), std::nullopt);
  EXPECT_EQ(found_trigger(lookup.find("x.mw")), "mw");
}

// ---- Built from the database -------------------------------------------------

class TriggerLookupDatabase : public testing::Test {
 protected:
  // Opens a database in the test's own directory and clears the table, so the sizes and orders
  // checked below count only the rows a test inserts.
  void SetUp() override {
    auto opened = open_database(dir_.path() / L"config.db", {});
    ASSERT_TRUE(opened) << opened.error().full_message();
    database_ = *opened;
    // The lock is held until the end of the function, so it is released before the test body uses
    // the database.
    auto lock = database_.lock();
    ASSERT_TRUE(lock->execute("DELETE FROM mappings"));
  }

  // Adds a row of type 0, not sensitive, with its replacement stored as a blob. The caller chooses
  // the creation time because the order of equally long triggers depends on it. A failed ASSERT
  // leaves only this helper, not the test that called it.
  void insert(const std::string& trigger, const std::string& replacement, int64_t created_at) {
    auto lock = database_.lock();
    auto stmt = lock->prepare(
        "INSERT INTO mappings (trigger, replacement_type, replacement_data, is_sensitive, created_at, updated_at) "
        "VALUES (?, 0, ?, 0, ?, ?)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, trigger));
    ASSERT_TRUE(
        stmt->bind_blob(2, std::span(reinterpret_cast<const uint8_t*>(replacement.data()), replacement.size())));
    // The same time fills both the created and the updated column; parameters are numbered from 1.
    ASSERT_TRUE(stmt->bind_int64(3, created_at));
    ASSERT_TRUE(stmt->bind_int64(4, created_at));
    ASSERT_TRUE(stmt->run());
  }

  // Makes the next load fail when its query is prepared, which is how the failure tests provoke an
  // error.
  void drop_table() {
    auto lock = database_.lock();
    ASSERT_TRUE(lock->execute("DROP TABLE mappings"));
  }

  // Declared before the handle, so it is destroyed after it: members go in reverse order, and
  // Windows does not normally let an open database file be deleted.
  TempDir dir_;
  DatabaseHandle database_;
};

// The row with the empty trigger is left out, hence a size of one. A row added later stays unseen
// until the rebuild, after which addr comes first because it is longer than omw.
TEST_F(TriggerLookupDatabase, BuildsFromRowsAndSeesChangesOnlyAfterRebuild) {
  insert("omw", "On my way!", 100);
  insert("", "never", 101);
  TriggerLookup lookup(database_);
  ASSERT_EQ(lookup.size(), 1u);
  // Stops the test on a null match, since the next line reads through the pointer.
  ASSERT_NE(lookup.find("omw"), nullptr);
  EXPECT_EQ(lookup.find("omw")->plaintext, "On my way!");

  insert("addr", "123 Main Street", 102);
  EXPECT_EQ(lookup.find("addr"), nullptr);
  rebuild_trigger_lookup(lookup);
  ASSERT_NE(lookup.find("x.addr"), nullptr);
  EXPECT_EQ(lookup.find("x.addr")->plaintext, "123 Main Street");
  EXPECT_EQ(lookup.entries().front().first, "addr");
}

// The older row is inserted first, so the expected order can only come from the creation times.
TEST_F(TriggerLookupDatabase, EqualLengthsKeepNewestFirst) {
  insert("old", "1", 100);
  insert("new", "2", 200);
  TriggerLookup lookup(database_);
  ASSERT_EQ(lookup.size(), 2u);
  EXPECT_EQ(lookup.entries()[0].first, "new");
  EXPECT_EQ(lookup.entries()[1].first, "old");
}

// The lookup is filled while the table still exists. When the rebuild fails, the old entries must
// remain, so that typing goes on working with the last known triggers.
TEST_F(TriggerLookupDatabase, FailedRebuildKeepsTheLastTriggers) {
  insert("omw", "On my way!", 100);
  TriggerLookup lookup(database_);
  drop_table();
  CaptureStderr err;
  lookup.rebuild();
  // Only the start of the message is compared, because the rest carries the database's own error
  // text.
  EXPECT_TRUE(err.text().starts_with("Failed to load mappings for trigger lookup update: Failed to prepare query"))
      << err.text();
  EXPECT_NE(lookup.find("omw"), nullptr);
}

// The constructor reports the failure on stderr and still leaves a usable, empty lookup. Its
// message lacks the word update, which tells a failed first build from a failed rebuild.
TEST_F(TriggerLookupDatabase, FailedFirstBuildLeavesItEmpty) {
  drop_table();
  CaptureStderr err;
  TriggerLookup lookup(database_);
  EXPECT_TRUE(err.text().starts_with("Failed to load mappings for trigger lookup: Failed to prepare query"))
      << err.text();
  EXPECT_EQ(lookup.size(), 0u);
  EXPECT_EQ(lookup.find("omw"), nullptr);
}

}  // namespace
}  // namespace brevora
