#pragma once
// Message records: the JSON in which chat messages reach the app, built from
// one decrypted timeline event, and the small event readers shared with the
// sync snapshot and the history pages. Pure functions: they never fail, a
// malformed input yields nothing or a null member.

#include "client/types.hpp"
#include "protocol/line_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::worker {

inline constexpr std::uint64_t kMaxAttachmentBytes = 10'485'760;

bool is_text_message(const json& event);
// The event's content when it is an encrypted-file attachment within the size limit.
const json* attachment_content(const json& event);
bool counts_as_incoming(const json& event, std::string_view own_user_id, bool decrypted);
bool mentions_you(const json& event, std::string_view own_user_id);
bool body_mentions_user(std::string_view body, std::string_view user_id);
std::optional<std::string> redaction_target(const json& event);
std::optional<json> clear_marker(const json& event);

std::optional<json> gif_record(const json& value);
std::optional<json> album_ref(const json& value);
std::optional<json> forwarded_origin(const json& value);

std::optional<json> text_message_record(const json& event);
std::optional<json> attachment_message_record(const json& event);

// What a history page knows about where its events come from.
struct RecordContext {
  std::string room_id;
  std::optional<std::string> room_type;
  std::optional<std::string> channel;  // a text channel id; none: the room's own stream
  std::optional<std::string> own_user_id;
};

std::optional<json> history_record(const RecordContext& context,
                                   const matrix::client::TimelineEvent& event);
std::optional<json> history_clear_marker(const matrix::client::TimelineEvent& event);
// An encrypted message this device cannot read, and why: {id, sender,
// timestamp, reason "withheld" (its key was refused with the notice's
// `withheld` code) or "missing" (code null)}. Redacted events, state events,
// edits and reactions give nothing, and so do server rooms, whose channel is
// inside the ciphertext.
std::optional<json> undecryptable_record(const RecordContext& context,
                                         const matrix::client::TimelineEvent& event,
                                         const std::optional<std::string>& withheld);

// Group-like room types: groups, servers and private text channels.
bool is_group_room_type(const std::optional<std::string>& room_type);

// The GIF file hosts accepted in GIF records (a setting).
bool is_gif_file_host(std::string_view host);

}  // namespace kiv::worker
