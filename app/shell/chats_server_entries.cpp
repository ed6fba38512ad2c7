// The chats screen's ways into the dialogs of groups and servers: a group's
// voice rooms, and the unread mentions and message search of every chat.

#include <QPointer>

#include "servers/voice_channels.h"
#include "servers/workspace_messages.h"
#include "shell/chats_screen.h"

namespace kiv {

void Chats::voiceChannels(const Room& room) { voiceChannelsTask(room); }

QCoro::Task<> Chats::voiceChannelsTask(Room room) {
  QPointer<Chats> self(this);
  const std::optional<ChannelRef> channel =
      co_await servers::chooseVoiceChannel(this, session_, room);
  if (!self || !channel) co_return;
  self->openVoice(room, *channel);
}

void Chats::workspaceMessages(bool mentions, std::optional<Room> server) {
  workspaceMessagesTask(mentions, std::move(server));
}

QCoro::Task<> Chats::workspaceMessagesTask(bool mentions, std::optional<Room> server) {
  QPointer<Chats> self(this);
  const std::optional<servers::WorkspaceSearchResult> row =
      co_await servers::workspaceMessages(this, session_, mentions, std::move(server));
  if (!self || !row) co_return;
  servers::openSearchResult(self->state_, self->session_, *row);
  self->setSearchText(QString());
  self->rebuild();
}

}  // namespace kiv
