// Which triggers the typing engine can ever have at the end of its buffer.
#include "typeable_trigger.h"

#include <gtest/gtest.h>

namespace brevora {
namespace {

TEST(TypeableTrigger, OnlyWhatTheKeyTableTypesWithoutAnAcceptKeyEndingInALetterOrDigit) {
  struct Case {
    const char* trigger;
    bool typeable;
  };
  const Case cases[] = {
      {"omw", true},
      {"Sig2", true},
      {"a.b-c_d/e", true},
      {";:=+,<>?[]{}\\|'\"*x", true},  // punctuation before the last key
      {".a", true},          // the whole buffer, or after a separator
      {"9", true},
      {"sig.", false},       // no lookup is made after punctuation
      {";;", false},
      {"x-", false},
      {"e/", false},
      {"*", false},
      {"a b", false},        // Space accepts and empties the buffer
      {" omw", false},
      {"a\tb", false},       // so do Tab...
      {"a\nb", false},       // ...and Enter
      {"caf\xC3\xA9", false},  // é
      {"\xF0\x9F\x8E\x89", false},  // an emoji
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", false},  // Hebrew
      {"hi!", false},        // Shift with a digit gives the digit
      {"me@home", false},
      {"#tag", false},
      {"50%", false},
      {"a~b", false},
      {"`x", false},
      {"x\x01", false},
  };
  for (const Case& c : cases) EXPECT_EQ(trigger_can_be_typed(c.trigger), c.typeable) << c.trigger;
}

}  // namespace
}  // namespace brevora
