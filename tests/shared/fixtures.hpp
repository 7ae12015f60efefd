/*
 * Builds sample records whose values are the same on each call, so a test can call a builder twice
 * and compare the results. The instants all derive from new_year, and rich_message starts from
 * plain_message and adds the optional parts and the poll. The builders share no state and return
 * fresh values.
 */
#pragma once

// Sample records shared by the wire-format tests.

#include <chrono>

#include "shared/model/channels.hpp"
#include "shared/model/community.hpp"
#include "shared/model/messages.hpp"
#include "shared/model/servers.hpp"
#include "shared/model/social.hpp"
#include "shared/model/users.hpp"
#include "shared/model/voice.hpp"

namespace tovik::test {

using namespace std::chrono_literals;

// Midnight UTC on 1 January 2024 plus the offset: new_year(120ms) is 00:00:00.120 and new_year(1s)
// is 00:00:01.
inline Timestamp new_year(std::chrono::nanoseconds offset = {}) {
  return Timestamp{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}} + offset;
}

inline model::UserSummary sample_summary() { return {"u2", "bob", "Bob", std::nullopt, new_year()}; }

inline model::Message plain_message() {
  model::Message m;
  m.id = "m1";
  m.channel_id = "c1";
  m.author_id = "u1";
  m.author_name = "Ann";
  m.content = "hello";
  m.sequence = 1;
  m.created_at = new_year();
  return m;
}

inline model::PollData sample_poll() {
  return {"Lunch?", {{"o1", "Pizza", 2}, {"o2", "Soup", 0}}, false, std::nullopt, 2, {"o1"}};
}

inline model::Message rich_message() {
  model::Message m = plain_message();
  m.author_avatar = "data:image/png;base64,AA==";
  m.nonce = "n0nce";
  m.edited_at = new_year(120ms);
  m.reply_to_id = "m0";
  m.reply_preview = model::ReplyPreview{"m0", "u2", "Bob", "earlier", ""};
  m.attachments = {{"a1", "cat.png", "image/png", 2048, 640, 480, true},
                   {"a2", "notes.txt", "text/plain", 12, std::nullopt, std::nullopt, false}};
  // Ten entries, emoji0 to emoji9, each with the number 2 beside two user ids; keep the two in
  // step.
  for (int i = 0; i < 10; ++i) {
    m.reactions.push_back({"emoji" + std::to_string(i), 2, {"u1", "u2"}});
  }
  m.pinned_at = new_year(1s);
  m.pinned_by = "u1";
  m.poll = sample_poll();
  return m;
}

inline model::Channel sample_channel() {
  return {"c1", "s1", "general", std::nullopt, std::nullopt, model::ChannelType::text, 0, new_year(), std::nullopt,
          false};
}

}  // namespace tovik::test
