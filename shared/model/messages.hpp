/*
 * Holds a message with the records nested in it, as plain values that own their strings and lists,
 * and declares the JSON writers for them. The defaulted comparisons go member by member through
 * the nested records, so two messages are equal only if their reactions, attachments and poll
 * agree as well, in the same order.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/json/writer.hpp"
#include "shared/time.hpp"

namespace tovik::model {

struct ReplyPreview {
  std::string message_id;
  std::string author_id;
  std::string author_name;
  std::string content;
  // Belongs to the content above, as in Message; the two have to be copied together.
  std::string nonce;

  friend bool operator==(const ReplyPreview&, const ReplyPreview&) = default;
};

struct Attachment {
  std::string id;  // also the storage name of the bytes
  std::string filename;
  std::string content_type;
  std::int64_t size = 0;
  // Width and height are separate options, so one can be present without the other.
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  bool encrypted = false;

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct MessageReaction {
  std::string emoji;
  std::uint32_t count = 0;
  std::vector<std::string> users;  // user ids

  friend bool operator==(const MessageReaction&, const MessageReaction&) = default;
};

struct PollOption {
  std::string id;
  std::string text;
  std::int64_t vote_count = 0;

  friend bool operator==(const PollOption&, const PollOption&) = default;
};

// A poll as seen by the user who asks.
struct PollData {
  std::string question;
  std::vector<PollOption> options;
  bool allow_multiple = false;
  std::optional<Timestamp> closes_at;
  std::int64_t total_voters = 0;
  // Depends on the asking user, so a PollData filled for one user does not fit another.
  std::vector<std::string> my_votes;  // option ids

  friend bool operator==(const PollData&, const PollData&) = default;
};

struct Message {
  std::string id;
  std::string channel_id;  // channel or direct conversation
  std::string author_id;
  std::string author_name;
  std::optional<std::string> author_avatar;
  std::string content;  // as the client sent it: ciphertext or plain text
  std::string nonce;    // empty for plain text
  std::int64_t sequence = 0;
  Timestamp created_at{};
  std::optional<Timestamp> edited_at;
  std::optional<std::string> reply_to_id;
  // Independent of reply_to_id: the type allows an id without a preview, so test each before use.
  std::optional<ReplyPreview> reply_preview;
  std::vector<Attachment> attachments;
  std::vector<MessageReaction> reactions;
  std::optional<Timestamp> pinned_at;
  std::optional<std::string> pinned_by;
  // Makes the whole Message specific to one user when present, because of my_votes.
  std::optional<PollData> poll;  // key left out when absent
  bool is_system = false;

  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace tovik::model

namespace tovik::json {
// The overloads stand in the namespace of Writer, so argument-dependent lookup finds write(w,
// value) from other namespaces too.
void write(Writer& w, const model::ReplyPreview& value);
void write(Writer& w, const model::Attachment& value);
void write(Writer& w, const model::MessageReaction& value);
void write(Writer& w, const model::PollOption& value);
void write(Writer& w, const model::PollData& value);
void write(Writer& w, const model::Message& value);
}  // namespace tovik::json
