// A sign-in stored for the helper programs: a test user's token that lasts
// an hour, so no account check refreshes it during a test.
#pragma once

#include <string>

#include "auth_token.h"
#include "clock.h"
#include "database.h"

struct TestSignIn {
  std::string id_token = "id-token";
  std::string refresh_token{};
  std::string email{};
  std::string uid{};
  std::string hardware_id{};
};

inline brevora::Status store_test_sign_in(const TestSignIn& sign_in) {
  brevora::AuthToken token;
  token.id_token = sign_in.id_token;
  token.refresh_token = sign_in.refresh_token;
  token.email = sign_in.email.empty() ? sign_in.uid + "@example.com" : sign_in.email;
  token.uid = sign_in.uid;
  token.hardware_id = sign_in.hardware_id;
  token.expires_at = brevora::unix_now() + 3600;
  token.created_at = brevora::unix_now();
  return brevora::store_auth_token(*brevora::get_database().lock(), token);
}
