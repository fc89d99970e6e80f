// The in-memory index of the triggers that the typing engine consults at
// every character key: does the typed text end with a trigger at a word
// boundary, and which one.
//
// The rules: the whole buffer as a trigger, else the longest trigger the
// buffer ends with that follows a separator (Unicode white space or ASCII
// punctuation); exact, case-sensitive bytes; nothing for an empty buffer or
// one longer than 1000 bytes. A trie of the reversed triggers answers this in
// time proportional to the matching suffix, however many triggers there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database.h"
#include "mappings.h"

namespace brevora {

inline constexpr size_t kMaxLookupBytes = 1000;

// Whether the character that ends just before `position` of `text` is a
// separator: Unicode white space or ASCII punctuation.
bool is_separator_before(std::string_view text, size_t position);

class TriggerLookup {
 public:
  TriggerLookup() = default;
  // The first build from the database; a failing query leaves it empty.
  explicit TriggerLookup(DatabaseHandle database);

  // Refills from the database; a failing query keeps the current contents.
  void rebuild();
  // Refills from rows in `list_mappings` order (newest first).
  void assign(std::vector<StoredMapping> rows);

  const StoredMapping* find(std::string_view buffer) const;
  // The same rules as a plain walk over every trigger, longest first: the
  // reference the index is measured and checked against.
  const StoredMapping* find_by_scan(std::string_view buffer) const;

  const DatabaseHandle& database() const { return database_; }
  size_t size() const { return entries_.size(); }
  // Every indexed row by trigger length in bytes, longest first.
  const std::vector<std::pair<std::string, StoredMapping>>& entries() const { return entries_; }

 private:
  struct SuffixNode {
    uint32_t first_child = 0;
    uint32_t child_count = 0;
    int32_t entry = -1;  // index into entries_ of the trigger that ends here
    unsigned char byte = 0;
  };

  void build_suffix_index();
  const SuffixNode* child_of(const SuffixNode& node, unsigned char byte) const;

  std::vector<std::pair<std::string, StoredMapping>> entries_;
  std::unordered_map<std::string, uint32_t> by_trigger_;
  std::vector<SuffixNode> suffix_nodes_;
  DatabaseHandle database_;
};

// Refills `lookup` from its database (see TriggerLookup::rebuild).
void rebuild_trigger_lookup(TriggerLookup& lookup);

}  // namespace brevora
