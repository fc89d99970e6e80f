// The in-memory index of the triggers that the typing engine consults at
// every character key: does the typed text end with a trigger at a word
// boundary, and which one.
//
// The rules: the whole buffer as a trigger, else the longest trigger the
// buffer ends with that follows a separator (Unicode white space or ASCII
// punctuation); exact, case-sensitive bytes; nothing for an empty buffer or
// one longer than 1000 bytes. A match can only start at the buffer's start or
// right after a separator, so the lookup follows those few starts through a
// trie of the triggers as the text grows: a typed key costs a step or two
// from where the last key left off, however many triggers there are.
#pragma once

#include <array>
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
  // Empty until a rebuild or a load fills it from `database`.
  static TriggerLookup empty_of(DatabaseHandle database);

  // Refills from the database; a failing query keeps the current contents.
  void rebuild();
  // A new index of the rows `database` holds now, or why they could not be read.
  static Result<TriggerLookup> load(DatabaseHandle database);
  // Refills from rows in `list_mappings` order (newest first).
  void assign(std::vector<StoredMapping> rows);

  // The row `buffer` ends with by the rules above, or null. Typing grows the
  // buffer a byte or two at a time, so the lookup remembers how far it walked
  // the last buffer it was given and, when the new one continues it, walks
  // only the new bytes; any other buffer is walked afresh. The answer is the
  // same either way. The remembered walk makes this unsafe to call from two
  // threads at once: like the rest of the lookup it is used only under the
  // typing engine's lock.
  const StoredMapping* find(std::string_view buffer) const;
  // The same rules as a plain walk over every trigger, longest first: the
  // reference the index is measured and checked against.
  const StoredMapping* find_by_scan(std::string_view buffer) const;

  const DatabaseHandle& database() const { return database_; }
  size_t size() const { return entries_.size(); }
  // Every indexed row by trigger length in bytes, longest first.
  const std::vector<std::pair<std::string, StoredMapping>>& entries() const { return entries_; }

 private:
  // Breadth first, so the children of a node lie side by side, sorted by the
  // byte that leads to them; a child found holds all the next step needs.
  struct TrieNode {
    uint32_t first_child = 0;
    int32_t entry = -1;  // index into entries_ of the trigger that ends here
    uint16_t child_count = 0;
    unsigned char byte = 0;  // the byte that leads here
  };
  // A place the typed text may start a trigger at, and the trie node its
  // text from there up to now leads to.
  struct Start {
    uint32_t position;
    uint32_t node;
  };
  // Where the last lookup left off. What follows depends on no more of the
  // text than the longest trigger and the character before it, so only that
  // much of its end is kept (and wiped, as typed text is).
  struct Walk {
    Walk() = default;
    Walk(const Walk&) = default;
    Walk(Walk&&) = default;
    Walk& operator=(const Walk&) = default;
    Walk& operator=(Walk&&) = default;
    ~Walk();
    void reset();

    size_t length = 0;          // bytes of the buffer walked
    std::string tail;           // the last bytes of those
    std::vector<Start> starts;  // still inside some trigger, earliest first
  };

  void build_trie();
  uint32_t child_of(uint32_t node, unsigned char byte) const;
  bool continues_walk(std::string_view buffer) const;
  void restart_walk(std::string_view buffer) const;
  void extend_walk(std::string_view buffer) const;
  const StoredMapping* walk_answer() const;

  std::vector<std::pair<std::string, StoredMapping>> entries_;
  std::vector<TrieNode> nodes_;                // node 0 is the root
  std::array<uint32_t, 256> root_children_{};  // 0: no trigger starts with that byte
  size_t longest_trigger_ = 0;
  mutable Walk walk_;
  DatabaseHandle database_;
};

// Refills `lookup` from its database (see TriggerLookup::rebuild).
void rebuild_trigger_lookup(TriggerLookup& lookup);

}  // namespace brevora
