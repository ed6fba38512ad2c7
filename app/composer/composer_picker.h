#pragma once

// The composer's "Эмодзи и GIF" dialog: an emoji tab and a GIF tab that
// searches the catalogue through the worker, takes a pasted share link or
// GIF address, opens the catalogue's site, or asks for GIF files from disk.
// It only chooses; the composer carries the pick out.

#include <functional>
#include <optional>

#include <QDialog>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

#include "composer/gif_links.h"

class QButtonGroup;
class QGridLayout;
class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace kiv {

class OrvoSession;

enum class ComposerPickKind { emoji, klipy, gifFile };

struct ComposerPick {
  // Only for a GIF from the search results: "media" and, when known, "source".
  std::optional<QHash<QString, QString>> gif;
  ComposerPickKind kind = ComposerPickKind::emoji;
  QString value;
};

struct EmojiGroup {
  QString name;
  QStringList entries;  // distinct, in table order
};

class ComposerPicker : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kMaxPages = 10;

  ComposerPicker(OrvoSession* session, bool allowGifs, QWidget* parent = nullptr);

  static const QList<EmojiGroup>& emojiGroups();
  // The region of the system locale, or none.
  static std::optional<QString> searchLocale();

  // Set when the dialog closed with a choice.
  const std::optional<ComposerPick>& pick() const { return pick_; }

  QCoro::Task<> search(bool next = false);
  void choose(ComposerPickKind kind, const QString& value = QString(),
              const KlipyGif* gif = nullptr);
  void shareLink();
  void showGifTab(bool gifTab);
  void setGroup(int group);

  // What the tabs show; tests read it.
  bool gifTab() const { return gifTab_; }
  bool started() const { return started_; }
  bool loading() const { return loading_; }
  bool more() const { return more_; }
  int page() const { return page_; }
  int group() const { return group_; }
  const std::optional<QString>& error() const { return error_; }
  const QList<KlipyGif>& items() const { return items_; }
  // Previews that have arrived, by item index.
  int previewsShown() const { return previewsShown_; }

 private:
  QWidget* buildEmojiPanel();
  QWidget* buildGifPanel();
  void refreshEmoji();
  void refreshGifs();
  void rebuildResults();
  void loadPreview(int index, QToolButton* card);
  void openSite();

  QPointer<OrvoSession> session_;
  bool allowGifs_;
  std::optional<ComposerPick> pick_;

  int group_ = 0;
  bool gifTab_ = false;
  bool started_ = false;
  bool loading_ = false;
  bool more_ = false;
  int page_ = 1;
  int generation_ = 0;
  QString query_;
  QString link_;
  std::optional<QString> error_;
  QList<KlipyGif> items_;
  int previewsShown_ = 0;
  int resultsGeneration_ = 0;

  QStackedWidget* tabs_ = nullptr;
  QButtonGroup* segments_ = nullptr;
  QList<QPushButton*> chips_;
  QWidget* emojiGrid_ = nullptr;
  QGridLayout* emojiLayout_ = nullptr;
  QLineEdit* searchField_ = nullptr;
  QToolButton* searchButton_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  QStackedWidget* results_ = nullptr;
  QLabel* empty_ = nullptr;
  QWidget* resultGrid_ = nullptr;
  QGridLayout* resultLayout_ = nullptr;
  QPushButton* moreButton_ = nullptr;
  QLineEdit* linkField_ = nullptr;
  QNetworkAccessManager* previews_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Test hook: what asks for GIF files from disk (the platform's dialog when
// unset).
using GifFileChooser = std::function<QStringList(QWidget* parent)>;
void setGifFileChooser(GifFileChooser chooser);
QStringList chooseGifFiles(QWidget* parent);

}  // namespace kiv
