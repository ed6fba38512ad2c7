// The chat view's lifecycle, its action runner, capture protection with the
// peer's privacy, and the group refresh.

#include "chat/orvo_chat.h"

#include <chrono>

#include <QApplication>
#include <QDateTime>
#include <QKeyEvent>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "chat/timeline_view.h"
#include "composer/composer.h"
#include "media/chat_media_part.h"
#include "settings/windows_desktop.h"

namespace kiv {

namespace {

// Each pointer holds at most one chat state and reads as null once that state is destroyed, so a
// closed chat cannot leave a dangling owner behind.
QPointer<OrvoChatState> gCaptureOwner;
QPointer<OrvoChatState> gDropTarget;

}  // namespace

OrvoChatState* OrvoChatState::captureOwner() { return gCaptureOwner; }
OrvoChatState* OrvoChatState::dropTarget() { return gDropTarget; }

OrvoChat::OrvoChat(Inputs inputs, QWidget* parent) : QWidget(parent), in_(std::move(inputs)) {
  setObjectName(QStringLiteral("orvoChat"));
  setFocusPolicy(Qt::StrongFocus);
  // The state gets no QObject parent, so this widget owns it and deletes it in the destructor.
  state_ = new OrvoChatState(this);
  state_->attach();
}

OrvoChat::~OrvoChat() {
  // detach() still reads the inputs through view_, so it has to run here, while in_ is alive.
  state_->detach();
  delete state_;
  state_ = nullptr;
}

void OrvoChat::setInputs(Inputs inputs) {
  // The new inputs are in place before inputsChanged() runs, because it compares the old ones with
  // view_->in_.
  Inputs old = std::exchange(in_, std::move(inputs));
  state_->inputsChanged(old);
}

void OrvoChat::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  state_->layoutWidth(width());
}

bool OrvoChat::event(QEvent* event) {
  // Accepting the override makes Qt deliver Escape as an ordinary key press instead of firing a
  // shortcut. The condition has to match the cases in keyPressEvent(), or Escape would be claimed
  // and then close nothing.
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape &&
        (state_->searchOpen() || (state_->editing() && !state_->busy()) ||
         state_->contactPanelOpen())) {
      event->accept();
      return true;
    }
  }
  return QWidget::event(event);
}

void OrvoChat::keyPressEvent(QKeyEvent* event) {
  // One press closes one layer: the search, then the edit, then the contact panel. While an action
  // is busy the edit is left alone and the press goes on to the panel.
  if (event->key() == Qt::Key_Escape) {
    if (state_->searchOpen()) {
      state_->closeSearch();
      return;
    }
    if (state_->editing() && !state_->busy()) {
      state_->finishEdit();
      return;
    }
    if (state_->contactPanelOpen()) {
      state_->toggleContactPanel();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

OrvoChatState::OrvoChatState(OrvoChat* view) : QObject(nullptr), view_(view) { buildWidgets(); }

OrvoChatState::~OrvoChatState() = default;

bool OrvoChatState::oneToOne() const {
  return !room().group && !room().saved && room().peer.has_value();
}

bool OrvoChatState::contactPanelOpen() const {
  if (!hasContactPanel()) return false;
  // A value held by this chat wins. While it is unset the session's setting decides, and without a
  // session the panel counts as closed.
  if (contactPanelOpen_) return *contactPanelOpen_;
  return session() && session()->contactPanelOpen();
}

void OrvoChatState::attach() {
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    if (s == Qt::ApplicationActive && alive()) appResumed();
  });
  composerPart_->attach();
  if (oneToOne()) {
    privacyTimer_ = new QTimer(this);
    privacyTimer_->setInterval(12'000);
    connect(privacyTimer_, &QTimer::timeout, this, [this] { refreshPrivacy(); });
    privacyTimer_->start();
    refreshPrivacy();
  }
  refreshContactContent();
  refresh();
  loadOpenContact();
  // Rooms that are not encrypted or not joined stop here: they get no drop target, no history load
  // and no session subscription.
  if (!room().encrypted || room().membership != Membership::join) return;
  gDropTarget = this;
  load();
  if (session()) {
    connect(session(), &OrvoSession::changes, this, [this] {
      if (!alive()) return;
      applyCapture();
      load();
      if (room().group) refreshGroup();
    });
  }
  if (room().group) refreshGroup();
}

void OrvoChatState::inputsChanged(const OrvoChat::Inputs& old) {
  if (old.jump != view_->in_.jump) consumeWorkspaceJump();
  if (active() && !old.active) {
    markSeen();
    refreshPrivacy();
  }
  // An inactive chat does not require protection, so switching away releases it here and switching
  // back claims it again if the peer is still protected.
  if (active() != old.active) applyCapture();
  if (old.room.id != view_->in_.room.id || bool(old.onCall) != bool(view_->in_.onCall))
    refreshContactContent();
  refresh();
}

void OrvoChatState::appResumed() { markSeen(); }

void OrvoChatState::detach() {
  if (detached_) return;
  // From here alive() is false, which is what pending coroutines and callbacks check before they
  // touch the view. The early return above makes a second call harmless.
  detached_ = true;
  disconnect(qApp, nullptr, this, nullptr);
  if (privacyTimer_) privacyTimer_->stop();
  if (searchTimer_) searchTimer_->stop();
  if (gCaptureOwner == this) {
    gCaptureOwner = nullptr;
    WindowsDesktop::setCaptureProtection(false, nullptr);
  }
  if (gDropTarget == this) gDropTarget = nullptr;
  composerPart_->detach();
  mediaPart_->detach();
  if (session()) disconnect(session(), nullptr, this, nullptr);
  if (lastOffset_ && session()) {
    session()->storeChatPosition(room(), *lastOffset_);
    session()->storeChatAnchor(room(), anchor_);
  }
}

// Runs one action at a time: a call made while busy_ is set returns without starting its action.
// With handleError the failure becomes status text; without it the exception is kept, busy_ is
// cleared and the widgets are refreshed, and then it is rethrown to the awaiting caller. The view
// may go away during the await, so members are read after it only through self.
QCoro::Task<> OrvoChatState::run(std::function<QCoro::Task<>()> action, bool handleError) {
  if (busy_) co_return;
  QPointer<OrvoChatState> self(this);
  busy_ = true;
  status_.reset();
  trustChanged_ = false;
  confirmOwnDevice_ = false;
  refresh();
  std::exception_ptr failure;
  try {
    co_await action();
  } catch (const UserMessageError& e) {
    if (!handleError) {
      failure = std::current_exception();
    } else if (self && self->alive()) {
      noteFailure(e);
    }
  } catch (...) {
    if (!handleError) {
      failure = std::current_exception();
    } else if (self && self->alive()) {
      status_ = QString::fromUtf8(kActionFailed);
    }
  }
  if (self && self->alive()) {
    busy_ = false;
    refresh();
  }
  if (failure) std::rethrow_exception(failure);
}

void OrvoChatState::noteFailure(const UserMessageError& e) {
  status_ = e.message();
  trustChanged_ = e.code() == QStringLiteral("device trust changed") ||
                  e.code() == QStringLiteral("account trust changed");
  confirmOwnDevice_ = e.code() == QStringLiteral("confirm own device");
}

bool OrvoChatState::captureRequired() const {
  if (!active() || !peerProtected_) return false;
  // The exemption needs both the session setting and an explicit boolean false from the peer. A
  // missing, non-boolean or unloaded value leaves protection required.
  if (session() && session()->personalScreenshots() && peerPrivacy_ && peerPrivacy_->is_object()) {
    auto it = peerPrivacy_->find("peer_capture");
    if (it != peerPrivacy_->end() && it->is_boolean() && !it->get<bool>()) return false;
  }
  return true;
}

void OrvoChatState::applyCapture() {
  const bool required = captureRequired();
  if (required) {
    if (gCaptureOwner == this && captureOn_) return;
    gCaptureOwner = this;
  } else {
    // Another chat may have taken over ownership in the meantime; only the current owner may
    // switch protection off, or it would strip it from that chat.
    if (gCaptureOwner != this) return;
    gCaptureOwner = nullptr;
  }
  QPointer<OrvoChatState> self(this);
  // On Linux the host answers false: protection is not claimed, and asked
  // again at the next change.
  WindowsDesktop::setCaptureProtection(required, [self, required](bool accepted) {
    // The answer may arrive late. It is dropped if the chat is gone or its requirement has changed
    // since the request.
    if (!self || !self->alive() || self->captureRequired() != required) return;
    if (accepted != self->captureOn_) {
      self->captureOn_ = accepted;
      self->refresh();
    }
  });
}

QCoro::Task<> OrvoChatState::refreshPrivacy() {
  if (privacyLoading_ || !active() || !oneToOne() || room().membership != Membership::join ||
      !session())
    co_return;
  QPointer<OrvoChatState> self(this);
  privacyLoading_ = true;
  try {
    DirectoryQuery query;
    query.room = room().id;
    query.privacy = true;
    std::optional<Json> answer =
        co_await session()->directoryRequest(QStringLiteral("contact"), query);
    if (self && self->alive() && self->active()) {
      peerProtected_ = answer && answer->is_object() && answer->contains("protected") &&
                       (*answer)["protected"].is_boolean() && (*answer)["protected"].get<bool>();
      peerPrivacy_ = answer;
      timelineDirty_ = true;
      refresh();
    }
  } catch (...) {
    // After a failed request peerProtected_ keeps its last value while the exemption is dropped,
    // so captureRequired() falls back to the stricter result.
    if (self && self->alive() && peerPrivacy_) {
      peerPrivacy_.reset();
      refresh();
    }
  }
  if (!self) co_return;
  privacyLoading_ = false;
  if (alive()) applyCapture();
}

QCoro::Task<> OrvoChatState::refreshGroup(bool force) {
  if (!session()) co_return;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  if (!force && groupLoadedAt_ && now - *groupLoadedAt_ < 12'000) co_return;
  // The time is stored before the request, so calls during the load, or soon after a failed one,
  // are throttled too. A load at 100000 ms blocks an unforced call at 111000 ms, as 11000 is below
  // 12000.
  groupLoadedAt_ = now;
  QPointer<OrvoChatState> self(this);
  QPointer<OrvoSession> session = this->session();
  // Copied because setInputs() may replace the room while the requests are awaited.
  const Room room = this->room();
  try {
    GroupInfo info = co_await session->groupInfo(room);
    QList<Json> roles;
    if (room.server && info.canMentionRoles && session) {
      Json answer = co_await session->serverRoles(room);
      if (answer.is_array())
        for (const auto& r : answer) roles.append(r);
    }
    if (!self || !self->alive()) co_return;
    group_ = info;
    serverRoles_ = roles;
    timelineDirty_ = true;
    refresh();
  } catch (...) {
  }
}

QCoro::Task<> OrvoChatState::afterFrame() {
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

}  // namespace kiv
