#include "typeable_trigger.h"

#include <array>
#include <cstdint>

#include "key_handler.h"

namespace brevora {

namespace {

// The characters the key table can put in the buffer, read off the table
// itself so that the two never disagree.
std::array<bool, 128> buffer_characters() {
  std::array<bool, 128> typeable{};
  for (unsigned vk = 0; vk <= 0xFF; ++vk)
    for (bool shift : {false, true})
      if (auto c = vk_to_char(static_cast<uint16_t>(vk), shift); c && static_cast<unsigned char>(*c) < 128)
        typeable[static_cast<unsigned char>(*c)] = true;
  for (char accept : {' ', '\t', '\n'}) typeable[static_cast<unsigned char>(accept)] = false;
  return typeable;
}

}  // namespace

bool trigger_can_be_typed(std::string_view trigger) {
  static const std::array<bool, 128> typeable = buffer_characters();
  for (char c : trigger) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 128 || !typeable[byte]) return false;
  }
  return trigger.empty() || looks_up_after(trigger.back());
}

}  // namespace brevora
