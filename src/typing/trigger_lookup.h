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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database.h"
#include "mappings.h"

namespace brevora {

inline constexpr size_t kMaxLookupBytes = 1000;

// Whether the character that ends just before `position` of `text` is a
// separator: Unicode white space or ASCII punctuation.
bool is_separator_before(std::string_view text, size_t position);

// What the typing engine reads of an indexed trigger: views into the index's
// own text, valid while that index is neither changed nor dropped (the
// engine reads them under its lock and copies out what outlives it).
struct IndexedTrigger {
  std::string_view trigger;
  std::optional<std::string_view> plaintext;  // present exactly for a plain row with text
  bool is_sensitive = false;
  bool unreadable = false;  // never set: such a row is not indexed
  // Of a sensitive row: its stored ciphertext, opened only when it is to be
  // typed, and never kept opened.
  std::optional<std::string_view> sealed;
};

// A trigger the lookup found, or none: compares, tests and dereferences like
// a pointer to the row, without the index keeping rows.
class TriggerMatch {
 public:
  TriggerMatch() = default;
  TriggerMatch(std::nullptr_t) {}
  TriggerMatch(int32_t entry, const IndexedTrigger& fields) : entry_(entry), fields_(fields) {}

  explicit operator bool() const { return entry_ >= 0; }
  const IndexedTrigger* operator->() const { return &fields_; }
  const IndexedTrigger& operator*() const { return fields_; }
  // The same indexed row (none equals none).
  friend bool operator==(const TriggerMatch& a, const TriggerMatch& b) {
    return a.entry_ == b.entry_ && a.fields_.trigger.data() == b.fields_.trigger.data();
  }
  friend bool operator==(const TriggerMatch& a, std::nullptr_t) { return a.entry_ < 0; }

  // A row the store can open (get_replacement_text): the sensitive row's
  // trigger and ciphertext, or the plain row's trigger and text.
  StoredMapping to_mapping() const;

 private:
  int32_t entry_ = -1;
  IndexedTrigger fields_;
};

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
  TriggerMatch find(std::string_view buffer) const;
  // The same rules as a plain walk over every trigger, longest first: the
  // reference the index is measured and checked against.
  TriggerMatch find_by_scan(std::string_view buffer) const;

  const DatabaseHandle& database() const { return database_; }
  size_t size() const { return entries_.size(); }
  class Entries;
  // Every indexed row by trigger length in bytes, longest first, as pairs of
  // the trigger and its match (made as they are read: for tools and tests,
  // not for typing).
  Entries entries() const;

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

  // An indexed row: where its texts lie in text_. Rarely set parts (a
  // sensitive row's ciphertext in place of the text) take no room of their
  // own, so every row costs these bytes and its texts.
  struct Entry {
    uint64_t text = 0;  // the trigger's bytes, then the replacement's
    uint32_t trigger_size = 0;
    // The store refuses a value of 10^9 bytes or more, which 30 bits hold.
    uint32_t replacement_size : 30 = 0;
    uint32_t is_sensitive : 1 = 0;
    uint32_t has_replacement : 1 = 0;  // plain text, or a ciphertext
  };

  std::string_view trigger_of(const Entry& entry) const { return {text_.data() + entry.text, entry.trigger_size}; }
  std::string_view replacement_of(const Entry& entry) const {
    return {text_.data() + entry.text + entry.trigger_size, entry.replacement_size};
  }
  TriggerMatch match_of(int32_t entry) const;
  std::pair<std::string, TriggerMatch> entry_pair(size_t at) const;
  // The rows `database` holds now, read into an index.
  static Result<TriggerLookup> read(const DatabaseHandle& database);
  // Filling: rows in list order, then finish_rows to settle duplicates,
  // order and trie.
  void clear_rows();
  void add_row(const StoredMapping& row);
  void finish_rows();
  // `order`: every entry by its trigger's bytes.
  void build_trie(const std::vector<uint32_t>& order);
  uint32_t child_of(uint32_t node, unsigned char byte) const;
  bool continues_walk(std::string_view buffer) const;
  void restart_walk(std::string_view buffer) const;
  void extend_walk(std::string_view buffer) const;
  TriggerMatch walk_answer() const;

  std::string text_;  // every trigger's and replacement's bytes, one after another
  std::vector<Entry> entries_;
  std::vector<TrieNode> nodes_;                // node 0 is the root
  std::array<uint32_t, 256> root_children_{};  // 0: no trigger starts with that byte
  size_t longest_trigger_ = 0;
  mutable Walk walk_;
  DatabaseHandle database_;
};

class TriggerLookup::Entries {
 public:
  class iterator {
   public:
    using value_type = std::pair<std::string, TriggerMatch>;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const TriggerLookup* lookup, size_t at) : lookup_(lookup), at_(at) {}
    value_type operator*() const { return (*lookup_).entry_pair(at_); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++at_;
      return was;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

   private:
    const TriggerLookup* lookup_ = nullptr;
    size_t at_ = 0;
  };

  explicit Entries(const TriggerLookup& lookup) : lookup_(&lookup) {}
  iterator begin() const { return {lookup_, 0}; }
  iterator end() const { return {lookup_, size()}; }
  size_t size() const { return lookup_->size(); }
  bool empty() const { return size() == 0; }
  std::pair<std::string, TriggerMatch> operator[](size_t at) const { return lookup_->entry_pair(at); }
  std::pair<std::string, TriggerMatch> front() const { return (*this)[0]; }

 private:
  const TriggerLookup* lookup_;
};

inline TriggerLookup::Entries TriggerLookup::entries() const { return Entries(*this); }

// Refills `lookup` from its database (see TriggerLookup::rebuild).
void rebuild_trigger_lookup(TriggerLookup& lookup);

}  // namespace brevora
