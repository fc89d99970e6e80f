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
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

}  // namespace

bool is_separator_before(std::string_view text, size_t position) {
  if (position == 0 || position > text.size()) return false;
  size_t start = position - 1;
  while (start > 0 && position - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  size_t end = start;
  const auto code_point = decode_utf8(text, end);
  if (!code_point || end != position) return false;
  return is_unicode_space(*code_point) || is_ascii_punctuation(*code_point);
}

void TriggerLookup::assign(std::vector<StoredMapping> rows) {
  entries_.clear();
  by_trigger_.clear();
  for (StoredMapping& row : rows) {
    // A row whose replacement cannot be read must never be typed.
    if (row.trigger.empty() || row.unreadable) continue;
    std::string trigger = row.trigger;
    const auto [slot, inserted] = by_trigger_.try_emplace(trigger, static_cast<uint32_t>(entries_.size()));
    if (!inserted) {
      // The table keeps triggers unique; should two rows share one, the later
      // row wins wherever it is looked up.
      entries_[slot->second].second = std::move(row);
      continue;
    }
    entries_.emplace_back(std::move(trigger), std::move(row));
  }
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (uint32_t i = 0; i < entries_.size(); ++i) by_trigger_[entries_[i].first] = i;
  build_suffix_index();
}

// Breadth first, so the children of every node lie side by side, sorted by
// their byte: a lookup step is a short search in one small range.
void TriggerLookup::build_suffix_index() {
  suffix_nodes_.clear();
  suffix_nodes_.push_back(SuffixNode{});
  const uint32_t count = static_cast<uint32_t>(entries_.size());
  if (count == 0) return;

  auto reversed_byte = [this](uint32_t entry, uint32_t depth) {
    const std::string& trigger = entries_[entry].first;
    return static_cast<unsigned char>(trigger[trigger.size() - 1 - depth]);
  };
  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
    const std::string& x = entries_[a].first;
    const std::string& y = entries_[b].first;
    return std::lexicographical_compare(x.rbegin(), x.rend(), y.rbegin(), y.rend(), [](char l, char r) {
      return static_cast<unsigned char>(l) < static_cast<unsigned char>(r);
    });
  });

  struct Span {
    uint32_t node;
    uint32_t begin;
    uint32_t end;
    uint32_t depth;
  };
  std::vector<Span> spans{{0, 0, count, 0}};
  for (size_t head = 0; head < spans.size(); ++head) {
    const Span span = spans[head];
    uint32_t begin = span.begin;
    if (entries_[order[begin]].first.size() == span.depth) suffix_nodes_[span.node].entry = static_cast<int32_t>(order[begin++]);
    const uint32_t first_child = static_cast<uint32_t>(suffix_nodes_.size());
    uint32_t children = 0;
    while (begin < span.end) {
      const unsigned char byte = reversed_byte(order[begin], span.depth);
      uint32_t end = begin + 1;
      while (end < span.end && reversed_byte(order[end], span.depth) == byte) ++end;
      spans.push_back(Span{static_cast<uint32_t>(suffix_nodes_.size()), begin, end, span.depth + 1});
      suffix_nodes_.push_back(SuffixNode{0, 0, -1, byte});
      ++children;
      begin = end;
    }
    suffix_nodes_[span.node].first_child = first_child;
    suffix_nodes_[span.node].child_count = children;
  }
}

const TriggerLookup::SuffixNode* TriggerLookup::child_of(const SuffixNode& node, unsigned char byte) const {
  const SuffixNode* first = suffix_nodes_.data() + node.first_child;
  const SuffixNode* last = first + node.child_count;
  const SuffixNode* found =
      std::lower_bound(first, last, byte, [](const SuffixNode& child, unsigned char b) { return child.byte < b; });
  return found != last && found->byte == byte ? found : nullptr;
}

const StoredMapping* TriggerLookup::find(std::string_view buffer) const {
  if (buffer.empty() || buffer.size() > kMaxLookupBytes || entries_.empty()) return nullptr;
  // Walking the buffer backwards meets the triggers it ends with from the
  // shortest to the longest; the last one at a word boundary wins.
  const SuffixNode* node = &suffix_nodes_[0];
  int32_t best = -1;
  for (size_t depth = 1; depth <= buffer.size(); ++depth) {
    node = child_of(*node, static_cast<unsigned char>(buffer[buffer.size() - depth]));
    if (node == nullptr) break;
    if (node->entry < 0) continue;
    const size_t start = buffer.size() - depth;
    if (start == 0 || is_separator_before(buffer, start)) best = node->entry;
  }
  return best < 0 ? nullptr : &entries_[static_cast<size_t>(best)].second;
}

const StoredMapping* TriggerLookup::find_by_scan(std::string_view buffer) const {
  if (buffer.empty() || buffer.size() > kMaxLookupBytes) return nullptr;
  if (!by_trigger_.empty()) {
    if (auto whole = by_trigger_.find(std::string(buffer)); whole != by_trigger_.end())
      return &entries_[whole->second].second;
  }
  for (const auto& [trigger, mapping] : entries_) {
    if (!buffer.ends_with(trigger)) continue;
    const size_t start = buffer.size() - trigger.size();
    if (start == 0 || is_separator_before(buffer, start)) return &mapping;
  }
  return nullptr;
}

}  // namespace brevora
