// The chat's details behind its header and contact panel: the partner's
// profile, a group's details, or the saved messages' gallery.

#include <QPointer>

#include "chat/orvo_chat.h"
#include "media/chat_media_part.h"
#include "servers/group_details.h"
#include "shell/contact_profile.h"
#include "shell/dialog_kit.h"

namespace kiv {

QCoro::Task<> OrvoChatState::openProfile() {
  QPointer<OrvoChatState> self(this);
  QPointer<OrvoSession> s = session();
  if (!s || busy_) co_return;
  const Room r = room();
  const bool joined = r.membership == Membership::join;
  if (r.saved) {
    co_await mediaPart_->openAttachments();
    co_return;
  }
  if ((r.group || r.server || r.parent) && joined) {
    // A private channel's details are its server's.
    Room community = r;
    if (r.parent)
      for (const Room& candidate : s->rooms())
        if (candidate.id == *r.parent) community = candidate;
    co_await servers::showGroupDetails(view_, s, community);
    // The rights may have changed in the dialog: the group info is read again.
    if (self && self->alive()) co_await self->refreshGroup(true);
    co_return;
  }
  ContactProfileDialog::Inputs in;
  in.shownName = s->roomTitle(r);
  in.userId = r.peer;
  in.profile = s->contact(r);
  if (in.profile) in.photo = in.profile->photo;
  if (joined && r.peer) {
    in.loader = [s, r]() -> QCoro::Task<std::optional<KivProfile>> {
      if (!s) co_return std::nullopt;
      co_return co_await s->loadContact(r);
    };
  }
  if (joined) in.actionLabel = QStringLiteral("Вложения чата");
  auto* dialog = new ContactProfileDialog(std::move(in), view_);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  const int result = co_await runDialog(dialog);
  if (result == QDialog::Accepted && self && self->alive())
    co_await self->mediaPart_->openAttachments();
}

}  // namespace kiv
