/*
 * Fixes how a sensitive replacement is shown in a preview: a lock prefix, then the text with most
 * of its characters turned into bullets. A table pairs each input with its mask, covering the
 * special shapes (cards, phone numbers, e-mail addresses, 3-2-4 groups) and the general rule for
 * the rest. Many rows sit right at the edge of a rule, so moving a limit by one breaks a named
 * case.
 */
#include "sensitive_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace brevora {
namespace {

struct MaskCase {
  const char* name;
  std::string replacement;
  std::string mask;  // without the lock prefix
};

class SensitiveMask : public testing::TestWithParam<MaskCase> {};

// The prefix is there even for an empty replacement, whose mask is empty.
TEST_P(SensitiveMask, PreviewIsLockAndMask) {
  const MaskCase& c = GetParam();
  EXPECT_EQ(mask_sensitive_replacement(c.replacement), "🔐 " + c.mask);
}

// The general rule goes by length: up to 4 characters show nothing, 5 to 8 show the first two and
// the last, 9 to 16 two at each end, longer ones three at each end. Cards have 13 to 19 digits and
// keep their separators and last four. The mask may be shorter than the text: 555123-4567 has six
// digits before its hyphen but gets three bullets. An address with nothing before the at sign
// falls to the general rule.
INSTANTIATE_TEST_SUITE_P(
    Rules, SensitiveMask,
    testing::Values(MaskCase{"empty", "", ""}, MaskCase{"nine_digits", "123456789", "•••••6789"},
                    MaskCase{"nine_with_letter", "12345678a", "12•••••8a"},
                    MaskCase{"ssn_shape", "123-45-6789", "•••-••-••••"},
                    MaskCase{"ssn_shape_of_letters", "abc-de-fghi", "•••-••-••••"},
                    MaskCase{"card_hyphens", "4111-1111-1111-1234", "••••-••••-••••-1234"},
                    MaskCase{"card_spaces", "4111 1111 1111 1234", "•••• •••• •••• 1234"},
                    MaskCase{"card_plain", "4111111111111234", "••••••••••••1234"},
                    MaskCase{"card_thirteen_digits", "4111111111234", "•••••••••1234"},
                    MaskCase{"card_nineteen_digits", "4111111111111111234", "•••••••••••••••1234"},
                    // Twelve digits: too short for a card, so the general rule.
                    MaskCase{"twelve_digits", "411111111234", "41••••••••34"},
                    // Twenty digits: too long for a card; no hyphen, no at sign.
                    MaskCase{"twenty_digits", "41111111111111111234", "411••••••••••••••234"},
                    // Twenty digits with hyphens: not a card, too many digits for a phone.
                    MaskCase{"twenty_digits_hyphens", "4111-1111-1111-1111-1234", "411••••••••••••••••••234"},
                    MaskCase{"phone_two_hyphens", "555-123-4567", "•••-•••-4567"},
                    MaskCase{"phone_parentheses", "(555) 123-4567", "(•••) •••-4567"},
                    MaskCase{"phone_one_hyphen", "555123-4567", "•••-4567"},
                    MaskCase{"phone_without_hyphen", "5551234567", "55••••••67"},
                    MaskCase{"email_one_character", "a@example.com", "a@example.com"},
                    MaskCase{"email_long_local_part", "john.doe@example.com", "jo••••••@example.com"},
                    MaskCase{"email_two_characters", "jd@x.io", "jd@x.io"},
                    MaskCase{"leading_at_sign", "@handle", "@h••••e"}, MaskCase{"four_characters", "abcd", "••••"},
                    MaskCase{"one_character", "x", "•"}, MaskCase{"five_characters", "abcde", "ab••e"},
                    MaskCase{"eight_characters", "password", "pa•••••d"},
                    MaskCase{"sixteen_characters", "abcdefghijklmnop", "ab••••••••••••op"},
                    MaskCase{"seventeen_characters", "abcdefghijklmnopq", "abc•••••••••••opq"},
                    // Characters, not bytes, in the general rule.
                    MaskCase{"non_ascii_counts_characters", "ünïcødé", "ün••••é"}),
    [](const testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

// The argument counts bullets, not bytes; each bullet takes three bytes in UTF-8.
TEST(BulletMask, RepeatsTheBullet) {
  EXPECT_EQ(bullet_mask(0), "");
  EXPECT_EQ(bullet_mask(3), "•••");
}

}  // namespace
}  // namespace brevora
