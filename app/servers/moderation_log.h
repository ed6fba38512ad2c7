#pragma once

// What moderators and the service did in a server, as the worker lists it:
// filtered by a search text and a kind, newest order kept.

#include <QDialog>
#include <QPointer>

#include "session/orvo_session.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace kiv::servers {

// The row title of one entry.
QString moderationTitle(const Json& entry);
// Whether an entry passes a query (trimmed and lower-cased) and a kind ("" for all).
bool moderationPasses(const Json& entry, const QString& query, const QString& kind);

class ModerationLogDialog : public QDialog {
  Q_OBJECT
 public:
  ModerationLogDialog(OrvoSession* session, Json entries, QWidget* parent = nullptr);

  void setQuery(const QString& text);
  void setKind(const QString& kind);
  // The entries that pass both filters, in the answer's order.
  QList<Json> shown() const;
  QLineEdit* searchField() const { return search_; }
  QComboBox* kindBox() const { return kinds_; }
  // The tap on a shown row: the subject's profile, when it is a user.
  void openEntry(int shownIndex);

 private:
  void rebuild();
  QPointer<OrvoSession> session_;
  QList<Json> entries_;
  QString query_;
  QString kind_;
  QLineEdit* search_ = nullptr;
  QComboBox* kinds_ = nullptr;
  QVBoxLayout* list_ = nullptr;
  QLabel* empty_ = nullptr;
};

}  // namespace kiv::servers
