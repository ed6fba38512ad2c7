#include "file_drop.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include "kiv/embedding/method_channel.h"

namespace kiv::host {

using embedding::Value;
using embedding::ValueList;
using embedding::ValueMap;

namespace {

bool hasLocalFile(const QMimeData* data) {
  if (data == nullptr || !data->hasUrls()) return false;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) return true;
  return false;
}

}  // namespace

FileDropTarget::FileDropTarget(QWidget* window, std::function<embedding::Messenger*()> messenger)
    : window_(window), messenger_(std::move(messenger)) {
  if (window_) window_->setAcceptDrops(true);
  // Child widgets that take drops themselves (text fields) would otherwise
  // see the files first.
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

FileDropTarget::~FileDropTarget() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
  if (window_) window_->setAcceptDrops(false);
}

bool FileDropTarget::ours(QObject* watched) const {
  auto* widget = qobject_cast<QWidget*>(watched);
  return widget != nullptr && window_ && (widget == window_ || window_->isAncestorOf(widget));
}

bool FileDropTarget::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
    return QObject::eventFilter(watched, event);
  if (!ours(watched)) return QObject::eventFilter(watched, event);
  auto* drop = static_cast<QDropEvent*>(event);
  if (!hasLocalFile(drop->mimeData())) return QObject::eventFilter(watched, event);
  drop->setDropAction(Qt::CopyAction);
  drop->accept();
  if (type == QEvent::Drop) {
    handleFileDrop(static_cast<QWidget*>(watched), drop->position().toPoint(), drop->mimeData());
  }
  return true;
}

void FileDropTarget::handleFileDrop(QWidget* receiver, const QPoint& point, const QMimeData* data) {
  if (!window_ || data == nullptr) return;
  QStringList files;
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile()) files.push_back(url.toLocalFile());
  }
  const auto n = static_cast<int>(files.size());
  embedding::Messenger* messenger = messenger_ ? messenger_() : nullptr;
  if (messenger == nullptr || n < 1) return;
  ValueList paths;
  if (n <= kMaxDroppedFiles) {
    for (const QString& file : files) {
      const QByteArray utf8 = file.toUtf8();
      if (!utf8.isEmpty()) paths.emplace_back(utf8.toStdString());
    }
  }
  // Client coordinates of the main window, in physical pixels.
  const QPoint inWindow = receiver != nullptr ? receiver->mapTo(window_, point) : point;
  const qreal ratio = window_->devicePixelRatioF();
  ValueMap drop;
  drop.emplace(Value("paths"), Value(std::move(paths)));
  drop.emplace(Value("x"), Value(static_cast<std::int32_t>(qRound(inWindow.x() * ratio))));
  drop.emplace(Value("y"), Value(static_cast<std::int32_t>(qRound(inWindow.y() * ratio))));
  drop.emplace(Value("tooMany"), Value(n > kMaxDroppedFiles));
  // A fresh channel for this one call; no reply is read.
  embedding::MethodChannel(*messenger, kAttachmentsChannel).invokeMethod("drop", Value(drop));
}

}  // namespace kiv::host
