// The trigger index against the plain scan it replaces: for any set of
// triggers and any typed text both pick the same row, and that row's
// trigger ends the text at a word boundary. The text is also typed key by
// key, with clears, backspaces, trims and edits between the keys, so the
// walk the index carries from one lookup to the next is checked at every
// step.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "trigger_lookup.h"

using namespace brevora;

namespace {

void check_same_answer(const TriggerLookup& lookup, std::string_view buffer) {
  const TriggerMatch indexed = lookup.find(buffer);
  const TriggerMatch scanned = lookup.find_by_scan(buffer);
  FUZZ_CHECK(indexed == scanned);
  if (indexed == nullptr) return;
  FUZZ_CHECK(!indexed->unreadable);
  FUZZ_CHECK(buffer.ends_with(indexed->trigger));
  const size_t start = buffer.size() - indexed->trigger.size();
  FUZZ_CHECK(start == 0 || is_separator_before(buffer, start));
}

// One key of typing, chosen by the input: mostly a byte added, sometimes the
// edits the typing engine makes to its buffer.
void type_one_key(fuzz::ByteReader& reader, std::string& buffer) {
  const uint8_t key = reader.byte();
  switch (key % 16) {
    case 0:
      buffer.clear();
      break;
    case 1:
      if (!buffer.empty()) buffer.pop_back();
      break;
    case 2:
      buffer.erase(0, std::min(buffer.size(), size_t{1} + reader.below(8)));
      break;
    case 3:
      if (!buffer.empty()) buffer[reader.below(buffer.size())] = static_cast<char>(reader.byte());
      break;
    default:
      buffer.push_back(static_cast<char>(reader.byte()));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteReader reader(fuzz::as_text(data, size));
  const size_t trigger_count = 1 + reader.below(24);
  std::vector<StoredMapping> rows;
  std::vector<std::string> triggers;
  for (size_t i = 0; i < trigger_count && !reader.empty(); ++i) {
    StoredMapping row;
    row.id = static_cast<int64_t>(i + 1);
    row.trigger = reader.field();
    row.unreadable = (reader.byte() & 7) == 0;
    if (!row.unreadable) row.plaintext = "replacement " + std::to_string(i);
    triggers.push_back(row.trigger);
    rows.push_back(std::move(row));
  }
  TriggerLookup lookup;
  lookup.assign(std::move(rows));

  static constexpr const char* kBefore[] = {"", " ", "x", "\xC2\xA0", "!", "\xE3\x80\x80", "\xC3", "a."};
  while (!reader.empty()) {
    const std::string typed = reader.field();
    check_same_answer(lookup, typed);
    for (const std::string& trigger : triggers) {
      const std::string before = kBefore[reader.below(std::size(kBefore))];
      check_same_answer(lookup, typed + before + trigger);
      check_same_answer(lookup, before + trigger);
    }
  }
  check_same_answer(lookup, std::string(kMaxLookupBytes + 1, 'a'));

  // The same bytes again, typed.
  fuzz::ByteReader keys(fuzz::as_text(data, size));
  std::string buffer;
  while (!keys.empty()) {
    type_one_key(keys, buffer);
    check_same_answer(lookup, buffer);
  }
  return 0;
}
