#pragma once

// Reading the media-server access of an accepted direct call in tests: the claims of a token, and
// the check that both participants were sent the same room and key, each under his own identity.
//
//   expect_same_room_own_identities(caller_data, callee_data, caller_id, callee_id, "dm:" + dm_id);

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "server/base/crypto.hpp"

namespace tovik::test {

// The claims (the JWT's middle part) of a media-server token.
inline boost::json::object media_token_claims(std::string_view token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  const auto payload = crypto::base64url_decode(token.substr(first + 1, second - first - 1));
  EXPECT_TRUE(payload);
  return boost::json::parse(payload.value_or("{}")).as_object();
}

// Two "dm_call_accepted" data objects: the same room, address and 64-hex-character key for both,
// a token for each participant's own id, and no ICE server list (none is configured in tests).
inline void expect_same_room_own_identities(const boost::json::object& caller, const boost::json::object& callee,
                                            std::string_view caller_id, std::string_view callee_id,
                                            std::string_view room, std::string_view url = "wss://media.example") {
  ASSERT_TRUE(caller.contains("token") && callee.contains("token"));
  EXPECT_EQ(media_token_claims(caller.at("token").as_string()).at("sub").as_string(), caller_id);
  EXPECT_EQ(media_token_claims(callee.at("token").as_string()).at("sub").as_string(), callee_id);
  for (const auto* data : {&caller, &callee}) {
    EXPECT_EQ(media_token_claims(data->at("token").as_string()).at("video").at("room").as_string(), room);
    EXPECT_EQ(data->at("url").as_string(), url);
    EXPECT_EQ(data->at("e2ee_key").as_string().size(), 64u);
    EXPECT_FALSE(data->contains("ice_servers"));
  }
  EXPECT_EQ(caller.at("e2ee_key"), callee.at("e2ee_key"));
}

}  // namespace tovik::test
