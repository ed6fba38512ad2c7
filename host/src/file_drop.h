#pragma once

// Files dropped anywhere on the main window (its child widgets included)
// reach the app as one "drop" call on "kiv/attachments". Only local files
// count; the app decides what to attach.

#include <functional>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "kiv/embedding/messenger.h"

class QDropEvent;
class QMimeData;

namespace kiv::host {

inline constexpr char kAttachmentsChannel[] = "kiv/attachments";
inline constexpr int kMaxDroppedFiles = 20;

class FileDropTarget : public QObject {
  Q_OBJECT

 public:
  // messenger() gives the view's messenger, or null while there is no view.
  FileDropTarget(QWidget* window, std::function<embedding::Messenger*()> messenger);
  ~FileDropTarget() override;

  // The drop: point in the receiving widget's coordinates.
  void handleFileDrop(QWidget* receiver, const QPoint& point, const QMimeData* data);

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool ours(QObject* watched) const;

  QPointer<QWidget> window_;
  std::function<embedding::Messenger*()> messenger_;
};

}  // namespace kiv::host
