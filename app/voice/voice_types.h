#pragma once

// The records the voice pane shares with the chats screen, the server
// sidebar and the voice settings dialogs.

#include <QList>
#include <QString>

#include "session/chat_state.h"
#include "session/json.h"
#include "session/models.h"
#include "servers/server_sidebar.h"

namespace kiv::voice {

// What the pane joins: a server's voice channel (the server's room and the
// channel), or a one-to-one call (the direct chat and the call key with the
// chat's title).
struct VoiceTarget {
  ChannelRef channel;
  Room room;
  // The same session: same room and same channel.
  bool sameAs(const VoiceTarget& other) const {
    return room.id == other.room.id && channel.id == other.channel.id;
  }
};

// The worker's answer to joinVoiceChannel.
struct VoiceJoinResult {
  QString url;
  QString token;
  bool canShare = true;
  // False when "url" or "token" is not a text.
  bool valid = false;

  static VoiceJoinResult fromAnswer(const Json& answer) {
    VoiceJoinResult r;
    if (!answer.is_object()) return r;
    const auto url = answer.find("url");
    const auto token = answer.find("token");
    r.valid =
        url != answer.end() && url->is_string() && token != answer.end() && token->is_string();
    if (r.valid) {
      r.url = QString::fromStdString(url->get<std::string>());
      r.token = QString::fromStdString(token->get<std::string>());
    }
    // Only an explicit false forbids sharing.
    const auto share = answer.find("canShare");
    r.canShare = !(share != answer.end() && share->is_boolean() && !share->get<bool>());
    return r;
  }
};

// One participant as the pane reports it (id is the LiveKit identity); the
// server sidebar shows the same record.
using VoiceRosterEntry = servers::VoiceRosterEntry;

// The pane's state for the mini call bar.
struct VoiceCallState {
  bool camera = false;
  bool connected = false;
  bool microphone = false;
  bool operator==(const VoiceCallState&) const = default;
};

}  // namespace kiv::voice
