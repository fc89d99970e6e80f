// The strict JSON reader of trigger files and of the legacy configuration:
// any bytes give a value or an error, and whatever the program writes reads
// back to the same triggers.
#include <vector>

#include "config.h"
#include "fuzz_support.h"
#include "json_reader.h"
#include "text.h"

using namespace brevora;

namespace {

void check_strings_are_utf8(const std::vector<Mapping>& mappings) {
  for (const Mapping& m : mappings) FUZZ_CHECK(is_valid_utf8(m.trigger) && is_valid_utf8(m.replacement));
}

// Triggers made from raw bytes, as an import or an editor could hand them to
// the writer; it stores invalid UTF-8 as U+FFFD, so that is what comes back.
void check_written_mappings_read_back(std::string_view bytes) {
  fuzz::ByteReader reader(bytes);
  std::vector<Mapping> written;
  while (!reader.empty() && written.size() < 64) {
    Mapping m;
    m.trigger = reader.field();
    m.replacement = reader.field();
    m.is_sensitive = (reader.byte() & 1) != 0;
    written.push_back(std::move(m));
  }
  std::vector<Mapping> expected = written;
  for (Mapping& m : expected) {
    m.trigger = sanitize_utf8(m.trigger);
    m.replacement = sanitize_utf8(m.replacement);
  }
  auto list = read_mapping_list_json(write_mappings_json(written));
  FUZZ_CHECK(list.ok());
  FUZZ_CHECK(*list == expected);

  Config config;
  config.mappings = written;
  config.enabled = bytes.size() % 2 == 0;
  config.show_popup = bytes.size() % 3 == 0;
  config.version = static_cast<uint32_t>(bytes.size() * 2654435761u);
  Config expected_config = config;
  expected_config.mappings = expected;
  auto read = read_config_json(write_config_json(config));
  FUZZ_CHECK(read.ok());
  FUZZ_CHECK(*read == expected_config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (auto list = read_mapping_list_json(text)) {
    check_strings_are_utf8(*list);
    auto again = read_mapping_list_json(write_mappings_json(*list));
    FUZZ_CHECK(again.ok() && *again == *list);
  } else {
    FUZZ_CHECK(!list.error().full_message().empty());
  }

  if (auto config = read_config_json(text)) {
    check_strings_are_utf8(config->mappings);
    auto again = read_config_json(write_config_json(*config));
    FUZZ_CHECK(again.ok() && *again == *config);
  } else {
    FUZZ_CHECK(!config.error().full_message().empty());
  }

  check_written_mappings_read_back(text);
  return 0;
}
