#pragma once

// The chat's attachments gallery: the loaded history's attachments listed by
// kind, searched by name and, in the saved messages, filtered by tag; pages
// further back on request and closes with the message the user picks. In
// the saved messages it searches texts and links as well.

#include <functional>
#include <optional>

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "session/models.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QButtonGroup;
class QStackedLayout;

namespace kiv {

struct GalleryPage {
  QList<ChatMessage> events;
  bool hasOlder = false;
};

struct ChatAttachmentsConfig {
  GalleryPage page;
  std::function<QString(QString)> name;
  QString initialKind = QStringLiteral("all");
  bool savedMode = false;
  std::function<QString(const ChatMessage&)> tagOf;  // saved mode only
  std::function<QCoro::Task<GalleryPage>()> loadOlder;
  // Whether a text is a link or address of the GIF catalogue.
  std::function<bool(const QString&)> gifLink;
  // Set when files cannot be downloaded here (a protected chat): why. Such
  // files are listed without the download arrow and cannot be chosen.
  QString downloadRefusal;
};

class ChatAttachments : public QDialog {
  Q_OBJECT

 public:
  enum class Kind { all, visual, image, video, audio, voice, file, gif, link };
  static std::optional<Kind> kindNamed(const QString& name);

  ChatAttachments(ChatAttachmentsConfig config, QWidget* parent);

  static QCoro::Task<std::optional<ChatMessage>> show(ChatAttachmentsConfig config,
                                                      QWidget* parent);

  bool matches(const ChatMessage& m) const;
  QList<ChatMessage> listed() const;
  void setKind(Kind kind);
  void setQuery(const QString& text);
  void setLabel(const QString& label);
  QCoro::Task<> loadOlder();

  Kind kind() const { return kind_; }
  const GalleryPage& page() const { return page_; }
  bool loadingOlder() const { return loading_; }
  bool failed() const { return failed_; }
  const std::optional<ChatMessage>& result() const { return result_; }
  QStringList tags() const;

 private:
  bool isGif(const ChatMessage& m) const;
  void rebuild();

  ChatAttachmentsConfig config_;
  GalleryPage page_;
  Kind kind_ = Kind::all;
  QString query_;
  bool loading_ = false;
  bool failed_ = false;
  QString label_;
  bool closed_ = false;
  std::optional<ChatMessage> result_;

  QLineEdit* search_ = nullptr;
  QButtonGroup* chips_ = nullptr;
  QComboBox* tagBox_ = nullptr;
  QListWidget* list_ = nullptr;
  QLabel* empty_ = nullptr;
  QLabel* refusal_ = nullptr;
  QStackedLayout* listStack_ = nullptr;
  QPushButton* older_ = nullptr;
};

}  // namespace kiv
