#pragma once

// The one place where refusals of the layers below become HTTP answers.
//
//   auto access = db::verify_channel_access(pool, channel_id, caller.user_id);
//   if (!access) return http::refusal_response(access.error());

#include "server/base/refusal.hpp"
#include "server/http/message.hpp"

namespace tovik::http {

// 400 invalid, 403 forbidden, 404 not found, 500 failed.
unsigned refusal_status(Refusal::Kind kind);

// {"error": text} with the kind's status.
Response refusal_response(const Refusal& refusal);

}  // namespace tovik::http
