// The rules a restore file's triggers must keep: limits at their edges,
// lengths counted in characters rather than bytes, the first broken rule in
// file order, and duplicates named by both positions.
#include "switches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevora {
namespace {

// Runs check_restore_mappings over a table of mapping lists and compares each outcome with success
// or with the exact error text. The table is built in rule_cases, where numbered supplies short,
// distinct entries and a case then alters those it is about, with repeat making texts of a chosen
// length. One test walks the table and puts the case's name in its messages, so a further rule
// needs only another row.
std::string repeat(const std::string& piece, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// Triggers run t0, t1, t2 and so on, so the duplicate rule stays quiet until a case sets two
// alike. The replacement is the same throughout, which no rule forbids.
std::vector<Mapping> numbered(size_t count) {
  std::vector<Mapping> mappings;
  for (size_t i = 0; i < count; ++i) mappings.push_back({"t" + std::to_string(i), "r", false});
  return mappings;
}

struct RuleCase {
  const char* name;
  std::vector<Mapping> mappings;
  const char* error;  // nullptr: the file passes
};

std::vector<RuleCase> rule_cases() {
  std::vector<RuleCase> cases;
  cases.push_back({"no mappings", {}, nullptr});
  cases.push_back({"1000 mappings", numbered(1000), nullptr});
  cases.push_back({"1001 mappings", numbered(1001), "Too many mappings: 1001 (max: 1000)"});

  // Replaces one of four valid entries. The index counts from 0, must be below 4 and is the number
  // the error text shows: with(3, ...) changes the last entry and gives "Mapping 3".
  auto with = [](size_t index, Mapping mapping) {
    auto mappings = numbered(4);
    mappings[index] = std::move(mapping);
    return mappings;
  };
  cases.push_back({"trigger of 100 characters", with(1, {repeat("a", 100), "r", false}), nullptr});
  cases.push_back({"trigger of 101 characters", with(1, {repeat("a", 101), "r", false}),
                   "Mapping 1: trigger too long: 101 chars (max: 100)"});
  // 120 bytes, 60 characters.
  cases.push_back({"trigger of 60 two-byte characters", with(2, {repeat("\xC3\xA9", 60), "r", false}), nullptr});
  // 202 bytes but 101 characters: the number in the message is a count of characters too.
  cases.push_back({"trigger of 101 two-byte characters", with(2, {repeat("\xC3\xA9", 101), "r", false}),
                   "Mapping 2: trigger too long: 101 chars (max: 100)"});
  cases.push_back({"empty trigger", with(3, {"", "r", false}), "Mapping 3: trigger cannot be empty"});
  cases.push_back({"a blank trigger is not trimmed", with(0, {" ", "r", false}), nullptr});
  // Each character takes three bytes in UTF-8, so these are 3000 bytes and still exactly at the
  // limit of 1000.
  cases.push_back({"replacement of 1000 characters", with(0, {"x", repeat("\xE2\x82\xAC", 1000), true}), nullptr});
  cases.push_back({"replacement of 1001 characters", with(0, {"x", repeat("b", 1001), false}),
                   "Mapping 0: replacement too long: 1001 chars (max: 1000)"});

  auto duplicates = numbered(7);
  duplicates[2].trigger = "same";
  duplicates[5].trigger = "same";
  cases.push_back({"equal triggers at 2 and 5", duplicates, "Duplicate trigger 'same' found in mappings 2 and 5"});
  auto near = numbered(3);
  near[0].trigger = "Same";
  near[1].trigger = "same";
  near[2].trigger = "same ";
  cases.push_back({"triggers differing in case or a blank", near, nullptr});

  // Checked mapping by mapping: an earlier duplicate wins over a later
  // empty trigger, and an earlier long trigger over a later duplicate.
  auto order = numbered(5);
  // A duplicate counts at its first position. Mapping 1 must be matched with mapping 3 before the
  // empty mapping 2 is judged; a check that noticed the pair only on reaching 3 would report the
  // empty trigger instead.
  order[1].trigger = "dup";
  order[3].trigger = "dup";
  order[2].trigger = "";
  cases.push_back({"first failure in file order", order, "Duplicate trigger 'dup' found in mappings 1 and 3"});
  auto order2 = numbered(5);
  order2[0].trigger = repeat("z", 101);
  order2[1].trigger = "dup";
  order2[2].trigger = "dup";
  cases.push_back({"a long trigger before a duplicate", order2, "Mapping 0: trigger too long: 101 chars (max: 100)"});
  return cases;
}

TEST(RestoreRules, EachFileIsCheckedAgainstTheLimitsInFileOrder) {
  for (const auto& c : rule_cases()) {
    Status checked = check_restore_mappings(c.mappings);
    if (c.error) {
      // ASSERT, because the next line reads an error that exists only on failure; it also ends the
      // loop, so the cases after it do not run.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().full_message(), c.error) << c.name;
    } else {
      EXPECT_TRUE(checked) << c.name << ": " << (checked ? "" : checked.error().full_message());
    }
  }
}

}  // namespace
}  // namespace brevora
