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
  clear_rows();
  for (const StoredMapping& row : rows) add_row(row);
  finish_rows();
}

void TriggerLookup::clear_rows() {
  text_.clear();
  entries_.clear();
}

void TriggerLookup::add_row(const StoredMapping& row) {
  // A row whose replacement cannot be read must never be typed.
  if (row.trigger.empty() || row.unreadable) return;
  Entry entry;
  entry.text = text_.size();
  entry.trigger_size = static_cast<uint32_t>(row.trigger.size());
  text_ += row.trigger;
  entry.is_sensitive = row.is_sensitive;
  if (row.is_sensitive && row.encrypted) {
    entry.has_replacement = 1;
    entry.replacement_size = static_cast<uint32_t>(row.encrypted->size());
    text_.append(reinterpret_cast<const char*>(row.encrypted->data()), row.encrypted->size());
  } else if (!row.is_sensitive && row.plaintext) {
    entry.has_replacement = 1;
    entry.replacement_size = static_cast<uint32_t>(row.plaintext->size());
    text_ += *row.plaintext;
  }
  entries_.push_back(entry);
}

void TriggerLookup::finish_rows() {
  text_.shrink_to_fit();
  const auto count = static_cast<uint32_t>(entries_.size());
  // By trigger, and within one trigger in list order: the sort the trie is
  // built from, and the one that puts repeated triggers side by side.
  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
    // std::string_view compares its bytes as unsigned char.
    const int by_text = trigger_of(entries_[a]).compare(trigger_of(entries_[b]));
    return by_text != 0 ? by_text < 0 : a < b;
  });
  // The table keeps triggers unique; should two rows share one, the later
  // row wins wherever it is looked up, in the place of the first.
  std::vector<char> kept(count, 1);
  size_t unique = 0;
  for (uint32_t i = 0; i < count;) {
    uint32_t end = i + 1;
    const std::string_view trigger = trigger_of(entries_[order[i]]);
    while (end < count && trigger_of(entries_[order[end]]) == trigger) kept[order[end++]] = 0;
    if (end - i > 1) entries_[order[i]] = entries_[order[end - 1]];
    order[unique++] = order[i];
    i = end;
  }
  order.resize(unique);

  // Longest first, list order among equal lengths: the scan's order, and
  // the longest trigger is the first.
  std::vector<uint32_t> by_length;
  by_length.reserve(unique);
  for (uint32_t i = 0; i < count; ++i)
    if (kept[i]) by_length.push_back(i);
  std::stable_sort(by_length.begin(), by_length.end(),
                   [this](uint32_t a, uint32_t b) { return entries_[a].trigger_size > entries_[b].trigger_size; });
  std::vector<Entry> sorted;
  sorted.reserve(unique);
  std::vector<uint32_t> moved_to(count);
  for (const uint32_t from : by_length) {
    moved_to[from] = static_cast<uint32_t>(sorted.size());
    sorted.push_back(entries_[from]);
  }
  entries_ = std::move(sorted);
  for (uint32_t& entry : order) entry = moved_to[entry];

  longest_trigger_ = entries_.empty() ? 0 : entries_.front().trigger_size;
  build_trie(order);
  walk_.reset();
  // Kept at its full size from here on, so wiping it reaches every copy.
  walk_.tail.reserve(longest_trigger_ + kSeparatorBytes);
}

// Breadth first, so the children of every node lie side by side, sorted by
// their byte: a step is a short search in one small range.
void TriggerLookup::build_trie(const std::vector<uint32_t>& order) {
  nodes_.assign(1, TrieNode{});
  root_children_.fill(0);
  const auto count = static_cast<uint32_t>(order.size());
  auto trigger_at = [this, &order](uint32_t i) { return trigger_of(entries_[order[i]]); };
  auto byte_at = [&trigger_at](uint32_t i, uint32_t depth) { return static_cast<unsigned char>(trigger_at(i)[depth]); };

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
    if (begin < span.end && trigger_at(begin).size() == span.depth)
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
  nodes_.shrink_to_fit();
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
TriggerMatch TriggerLookup::walk_answer() const {
  for (const Start& start : walk_.starts)
    if (const int32_t entry = nodes_[start.node].entry; entry >= 0) return match_of(entry);
  return nullptr;
}

TriggerMatch TriggerLookup::find(std::string_view buffer) const {
  if (buffer.empty() || buffer.size() > kMaxLookupBytes || entries_.empty()) return nullptr;
  if (!continues_walk(buffer)) restart_walk(buffer);
  extend_walk(buffer);
  return walk_answer();
}

TriggerMatch TriggerLookup::find_by_scan(std::string_view buffer) const {
  if (buffer.empty() || buffer.size() > kMaxLookupBytes) return nullptr;
  const auto count = static_cast<int32_t>(entries_.size());
  for (int32_t entry = 0; entry < count; ++entry)
    if (trigger_of(entries_[entry]) == buffer) return match_of(entry);
  for (int32_t entry = 0; entry < count; ++entry) {
    const std::string_view trigger = trigger_of(entries_[entry]);
    if (!buffer.ends_with(trigger)) continue;
    const size_t start = buffer.size() - trigger.size();
    if (start == 0 || is_separator_before(buffer, start)) return match_of(entry);
  }
  return nullptr;
}

TriggerMatch TriggerLookup::match_of(int32_t entry) const {
  const Entry& at = entries_[static_cast<size_t>(entry)];
  IndexedTrigger fields;
  fields.trigger = trigger_of(at);
  fields.is_sensitive = at.is_sensitive;
  if (at.has_replacement) (at.is_sensitive ? fields.sealed : fields.plaintext) = replacement_of(at);
  return TriggerMatch(entry, fields);
}

std::pair<std::string, TriggerMatch> TriggerLookup::entry_pair(size_t at) const {
  return {std::string(trigger_of(entries_[at])), match_of(static_cast<int32_t>(at))};
}

StoredMapping TriggerMatch::to_mapping() const {
  StoredMapping row;
  if (!*this) return row;
  row.trigger = std::string(fields_.trigger);
  row.is_sensitive = fields_.is_sensitive;
  if (fields_.plaintext) row.plaintext = std::string(*fields_.plaintext);
  if (fields_.sealed) row.encrypted = std::vector<uint8_t>(fields_.sealed->begin(), fields_.sealed->end());
  return row;
}

}  // namespace brevora
