/*
 * Checks which site path each dashboard page maps to and which addresses pass as a signed-in
 * address. That second check takes the address to judge and the web address in use: the host must
 * be the same, ignoring case, and the scheme must be https whatever the web address itself uses. A
 * web address that cannot be read gives an error of its own.
 */
#include "account_commands.h"

#include <gtest/gtest.h>

namespace brevora {
namespace {

TEST(DashboardPages, EachPageHasItsPathOnTheMakersSite) {
  struct Case {
    DashboardPage page;
    const char* path;
  };
  const Case cases[] = {
      {DashboardPage::AccountDashboard, "/dashboard"},
      {DashboardPage::CloudBackups, "/dashboard/apps/brevora?tab=backups"},
      {DashboardPage::Devices, "/dashboard/apps/brevora?tab=devices"},
      {DashboardPage::CloudTriggers, "/dashboard/apps/brevora?tab=mappings"},
  };
  for (const Case& c : cases) EXPECT_EQ(dashboard_path(c.page), c.path);
}

TEST(SignedInAddress, OnlyHttpsOnTheMakersOwnHostIsAccepted) {
  struct Case {
    const char* address;
    bool accepted;
  };
  // Several refused rows contain the right host where a plain text search would find it: as the
  // start of a longer host, in a path, or before an @, where it is only a user name.
  const Case cases[] = {
      {"https://nolmark.works/dashboard?session=s3cr3t", true},
      {"https://nolmark.works", true},
      {"https://NOLMARK.WORKS/dashboard", true},
      {"HTTPS://nolmark.works/dashboard", true},
      {"https://nolmark.works:443/sso#top", true},
      {"http://nolmark.works/dashboard?session=s3cr3t", false},
      {"https://nolmark.works.evil.example/dashboard", false},
      {"https://evil.example/nolmark.works", false},
      {"https://sub.nolmark.works/dashboard", false},
      {"https://nolmark.work/dashboard", false},
      {"https://nolmark.works@evil.example/", false},
      {"https://evil.example\\@nolmark.works/", false},
      {"https://nolmark.works\\..\\evil", false},
      {"https://nolmark.works/a b", false},
      {"https://nolmark.works./dashboard", false},
      {"/dashboard?session=s3cr3t", false},
      {"javascript:alert(1)", false},
      {"file:///C:/Windows/win.ini", false},
      {"ms-settings:", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Status checked = check_signed_in_address(c.address, "https://nolmark.works");
    EXPECT_EQ(checked.ok(), c.accepted) << c.address;
    if (!checked) {
      // The same text for each refusal: it names the expected host and does not repeat the
      // address, which may carry a session value.
      EXPECT_EQ(checked.error().full_message(), "The signed-in address is not an https address on nolmark.works")
          << c.address;
    }
  }
}

TEST(SignedInAddress, TheExpectedHostIsThatOfTheWebAddressInUse) {
  // A test or staging web address on loopback: still https only.
  EXPECT_TRUE(check_signed_in_address("https://127.0.0.1:8443/landing?s=1", "http://127.0.0.1:5000"));
  // Host and port match exactly here, and the scheme alone refuses it. The port is not compared:
  // 8443 passed above against 5000.
  EXPECT_FALSE(check_signed_in_address("http://127.0.0.1:5000/landing?s=1", "http://127.0.0.1:5000"));
  EXPECT_FALSE(check_signed_in_address("https://nolmark.works/landing", "http://127.0.0.1:5000"));
  Status unreadable = check_signed_in_address("https://nolmark.works/", "not a web address");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "The maker's web address cannot be read");
}

}  // namespace
}  // namespace brevora
