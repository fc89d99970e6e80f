// The index itself: pure computation over the rows it is given, with no
// database or system call, so the matching rules can be exercised (and
// fuzzed) apart from the store that fills it.
#include "trigger_lookup.h"

#include <algorithm>
#include <numeric>

#include "text.h"

namespace brevora {
namespace {

bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

bool is_ascii_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

}  // namespace

bool is_separator_before(std::string_view text, size_t position) {
  if (position == 0 || position > text.size()) return false;
  // Nearly every typed character is ASCII: one byte that decodes to itself.
  if (const auto last = static_cast<unsigned char>(text[position - 1]); last < 0x80)
    return is_ascii_space(last) || is_ascii_punctuation(last);
  size_t start = position - 1;
  while (start > 0 && position - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  size_t end = start;
  const auto code_point = decode_utf8(text, end);
  if (!code_point || end != position) return false;
  return is_unicode_space(*code_point) || is_ascii_punctuation(*code_point);
}

namespace {

// The character before a start can take up to four bytes.
constexpr size_t kSeparatorBytes = 4;

}  // namespace

TriggerLookup::Walk::~Walk() { secure_clear(tail); }

void TriggerLookup::Walk::reset() {
  length = 0;
  secure_clear(tail);
  starts.assign(1, Start{0, 0});
}

void TriggerLookup::assign(std::vector<StoredMapping> rows) {
  entries_.clear();
  {
    // Only while the rows come in: kept, a map of every trigger would cost
    // as much memory as the trie, for no lookup that types.
    // Its keys are the entries' own triggers: reserved in full, the entries
    // never move while it lives.
    std::unordered_map<std::string_view, uint32_t> by_trigger;
    by_trigger.reserve(rows.size());
    entries_.reserve(rows.size());
    for (StoredMapping& row : rows) {
      // A row whose replacement cannot be read must never be typed.
      if (row.trigger.empty() || row.unreadable) continue;
      if (const auto slot = by_trigger.find(row.trigger); slot != by_trigger.end()) {
        // The table keeps triggers unique; should two rows share one, the
        // later row wins wherever it is looked up.
        entries_[slot->second].second = std::move(row);
        continue;
      }
      const auto index = static_cast<uint32_t>(entries_.size());
      std::string trigger = row.trigger;
      entries_.emplace_back(std::move(trigger), std::move(row));
      by_trigger.emplace(entries_.back().first, index);
    }
  }
  entries_.shrink_to_fit();
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  longest_trigger_ = entries_.empty() ? 0 : entries_.front().first.size();
  build_trie();
  walk_.reset();
  // Kept at its full size from here on, so wiping it reaches every copy.
  walk_.tail.reserve(longest_trigger_ + kSeparatorBytes);
}

// Breadth first, so the children of every node lie side by side, sorted by
// their byte: a step is a short search in one small range.
void TriggerLookup::build_trie() {
  nodes_.assign(1, TrieNode{});
  root_children_.fill(0);
  const uint32_t count = static_cast<uint32_t>(entries_.size());

  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  // std::string compares its bytes as unsigned char.
  std::sort(order.begin(), order.end(),
            [this](uint32_t a, uint32_t b) { return entries_[a].first < entries_[b].first; });
  auto byte_at = [this, &order](uint32_t i, uint32_t depth) {
    return static_cast<unsigned char>(entries_[order[i]].first[depth]);
  };

  struct Span {
    uint32_t begin;
    uint32_t end;
    uint32_t depth;
  };
  // spans[i] holds the triggers below node i; nodes are made in the order
  // their spans are visited, which is what keeps sibling ranges contiguous.
  std::vector<Span> spans{{0, count, 0}};
  for (uint32_t node = 0; node < spans.size(); ++node) {
    const Span span = spans[node];
    uint32_t begin = span.begin;
    if (begin < span.end && entries_[order[begin]].first.size() == span.depth)
      nodes_[node].entry = static_cast<int32_t>(order[begin++]);
    nodes_[node].first_child = static_cast<uint32_t>(nodes_.size());
    while (begin < span.end) {
      const unsigned char byte = byte_at(begin, span.depth);
      uint32_t end = begin + 1;
      while (end < span.end && byte_at(end, span.depth) == byte) ++end;
      if (node == 0) root_children_[byte] = static_cast<uint32_t>(nodes_.size());
      spans.push_back(Span{begin, end, span.depth + 1});
      nodes_.push_back(TrieNode{0, -1, 0, byte});
      ++nodes_[node].child_count;
      begin = end;
    }
  }
}

uint32_t TriggerLookup::child_of(uint32_t node, unsigned char byte) const {
  if (node == 0) return root_children_[byte];
  const TrieNode* first = nodes_.data() + nodes_[node].first_child;
  const TrieNode* last = first + nodes_[node].child_count;
  const TrieNode* found =
      std::lower_bound(first, last, byte, [](const TrieNode& child, unsigned char b) { return child.byte < b; });
  return found != last && found->byte == byte ? static_cast<uint32_t>(found - nodes_.data()) : 0;
}

// The walk of the last buffer holds for this one when this one begins with
// it; only its kept end can tell, and it is all that matters: a start before
// it lies further back than the longest trigger and is gone.
bool TriggerLookup::continues_walk(std::string_view buffer) const {
  if (buffer.size() < walk_.length) return false;
  return buffer.substr(walk_.length - walk_.tail.size(), walk_.tail.size()) == walk_.tail;
}

// A start further back than the longest trigger holds no match now or later,
// so a fresh walk begins where the last possible match can begin.
void TriggerLookup::restart_walk(std::string_view buffer) const {
  const size_t from = buffer.size() > longest_trigger_ ? buffer.size() - longest_trigger_ : 0;
  walk_.length = from;
  walk_.starts.clear();
  if (from == 0 || is_separator_before(buffer.substr(0, from), from))
    walk_.starts.push_back(Start{static_cast<uint32_t>(from), 0});
}

void TriggerLookup::extend_walk(std::string_view buffer) const {
  std::vector<Start>& starts = walk_.starts;
  for (size_t position = walk_.length; position < buffer.size(); ++position) {
    const unsigned char byte = static_cast<unsigned char>(buffer[position]);
    size_t kept = 0;
    for (const Start& start : starts)
      if (const uint32_t next = child_of(start.node, byte)) {
        starts[kept++] = Start{start.position, next};
        // The next key searches this node's children: with many triggers
        // they are rarely in the cache, so ask for them now.
        __builtin_prefetch(nodes_.data() + nodes_[next].first_child);
      }
    starts.resize(kept);
    // Whether a separator ends here depends on the bytes before this point
    // only, so it is decided once, when they are all there.
    if (is_separator_before(buffer.substr(0, position + 1), position + 1))
      starts.push_back(Start{static_cast<uint32_t>(position + 1), 0});
  }
  walk_.length = buffer.size();
  const size_t kept = std::min(buffer.size(), longest_trigger_ + kSeparatorBytes);
  walk_.tail.assign(buffer.substr(buffer.size() - kept));
}

// The earliest start wins: its trigger is the longest that matches.
const StoredMapping* TriggerLookup::walk_answer() const {
  for (const Start& start : walk_.starts)
    if (const int32_t entry = nodes_[start.node].entry; entry >= 0) return &entries_[static_cast<size_t>(entry)].second;
  return nullptr;
}

const StoredMapping* TriggerLookup::find(std::string_view buffer) const {
  if (buffer.empty() || buffer.size() > kMaxLookupBytes || entries_.empty()) return nullptr;
  if (!continues_walk(buffer)) restart_walk(buffer);
  extend_walk(buffer);
  return walk_answer();
}

const StoredMapping* TriggerLookup::find_by_scan(std::string_view buffer) const {
  if (buffer.empty() || buffer.size() > kMaxLookupBytes) return nullptr;
  for (const auto& [trigger, mapping] : entries_)
    if (trigger == buffer) return &mapping;
  for (const auto& [trigger, mapping] : entries_) {
    if (!buffer.ends_with(trigger)) continue;
    const size_t start = buffer.size() - trigger.size();
    if (start == 0 || is_separator_before(buffer, start)) return &mapping;
  }
  return nullptr;
}

}  // namespace brevora
