#pragma once

// The writing half of one chat view: the text field with its buttons, the
// mention suggestions above it, drafts, queueing texts into the session's
// outbox and their first delivery. It shares the chat view's state (busy
// flag, notice, reply and edit targets, history) and is built into the
// composer's place of the chat view.

#include <optional>

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QString>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

#include "session/models.h"

class QHBoxLayout;
class QKeyEvent;
class QAction;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QToolButton;
class QWidget;

namespace kiv {

class AttachmentQueue;
class OrvoChatState;
class OrvoSession;

class Composer : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxText = 4000;
  static constexpr int kMaxQueuedTexts = 30;
  static constexpr int kMaxSuggestions = 3;

  struct MentionQuery {
    int caret = 0;
    QString query;
    int at = 0;
    bool operator==(const MentionQuery&) const = default;
  };
  struct Candidate {
    QString id;
    QString label;
  };

  // Builds the attachment strip, the mention strip and the composer row.
  Composer(OrvoChatState* chat, QWidget* attachments, QWidget* strip, QWidget* row);
  AttachmentQueue* attachments() const { return attachments_; }
  void detach();

  static const QRegularExpression& mentionPattern();
  // The query of `text` with the caret at `caret`, if any.
  static std::optional<MentionQuery> mentionQueryOf(const QString& text, int caret);
  static QString roleSlug(const QString& name);

  // At chat start: the stored draft, then the draft listener.
  void attach();
  void refresh();

  QCoro::Task<> send();
  QCoro::Task<> deliverText(QString transaction);
  QCoro::Task<> pasteToComposer();
  void rememberDraft();
  // The candidates that match the current query, at most three.
  QList<Candidate> suggestions() const;
  void chooseSuggestion(const Candidate& candidate);

  // Voice notes: start recording, or stop and send; stop and discard.
  QCoro::Task<> toggleVoiceNote();
  void cancelVoiceNote();
  bool recording() const { return recording_; }
  static constexpr const char* kVoiceNoteName = "Голосовое сообщение KIV.wav";

  // The emoji and GIF picker: opens it and carries out the pick.
  QCoro::Task<> openComposerPicker();
  static constexpr int kMaxGifTransactions = 24;
  // Unconfirmed GIF sends, oldest first: "<reply id or empty>:<value>" and
  // the transaction a repeated send reuses.
  const QList<std::pair<QString, QString>>& gifTransactions() const { return gifTransactions_; }

  // Editing: remembers the composer value and puts the message's body in.
  void edit(const ChatMessage& message);
  void finishEdit();

  bool delivering() const { return delivering_; }
  const std::optional<QString>& lastSent() const { return lastSent_; }
  const std::optional<MentionQuery>& mentionQuery() const { return query_; }
  QPlainTextEdit* field() const { return field_; }
  QString text() const;
  void setText(const QString& text, int caret);

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QCoro::Task<> saveEdit(Room room, QString body, ChatMessage target);
  QCoro::Task<> startVoiceNote();
  QCoro::Task<> sendGif(QString value, std::optional<QHash<QString, QString>> gif,
                        std::optional<QString> replyTo);
  QString gifTransaction(const QString& key);
  QCoro::Task<> sendVoiceNote();
  bool composerKey(QKeyEvent* event);
  bool mayWrite() const;
  void rebuildStrip();
  void keepWithinLimit();
  void fitHeight();

  OrvoChatState* chat_;
  AttachmentQueue* attachments_ = nullptr;
  QWidget* strip_;
  QWidget* row_;
  QHBoxLayout* chips_ = nullptr;
  QToolButton* attach_ = nullptr;
  QPlainTextEdit* field_ = nullptr;
  QToolButton* menu_ = nullptr;
  QToolButton* picker_ = nullptr;
  QAction* menuPicker_ = nullptr;
  QList<std::pair<QString, QString>> gifTransactions_;
  QToolButton* voice_ = nullptr;
  QToolButton* cancelVoice_ = nullptr;
  QAction* menuVoice_ = nullptr;
  QTimer* voiceTimer_ = nullptr;
  bool recording_ = false;
  QToolButton* send_ = nullptr;
  std::optional<MentionQuery> query_;
  std::optional<QString> stripShown_;
  QList<QPushButton*> chipButtons_;
  QList<Candidate> shownCandidates_;
  bool delivering_ = false;
  bool settingText_ = false;
  std::optional<QString> lastSent_;
  // The composer value when an edit began.
  std::optional<std::pair<QString, int>> saved_;
};

}  // namespace kiv
