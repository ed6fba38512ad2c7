/*
 * Lays out the contact request form and turns its two fields into a recipient and a message. The
 * dialog sends nothing itself: its buttons only accept or reject. peer() and requestText() compute
 * their answers from the fields when called, so the dialog must still exist then.
 */
#include "shell/new_chat.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "shell/sign_in_links.h"
#include "ui/theme.h"

namespace kiv {
namespace {

QLabel* muted(const QString& text, QWidget* parent) {
  auto* l = plainText(text, parent);
  l->setWordWrap(true);
  l->setFont(ui::Theme::font(12));
  l->setStyleSheet(QStringLiteral("color: %1;").arg(ui::Theme::scheme().onSurfaceVariant.name()));
  return l;
}

}  // namespace

NewChatDialog::NewChatDialog(const QString& handle, QWidget* parent)
    : ShellDialog(QStringLiteral("Новый чат"), 380, parent) {
  setObjectName(QStringLiteral("newChatDialog"));
  content()->addWidget(plainText(QStringLiteral("Ник или ссылка KIV"), this));
  login_ = new QLineEdit(handle, this);
  login_->setObjectName(QStringLiteral("newChatLogin"));
  login_->setAccessibleName(QStringLiteral("Ник или ссылка KIV"));
  login_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  content()->addWidget(login_);
  content()->addWidget(plainText(QStringLiteral("Сообщение к запросу (по желанию)"), this));
  text_ = new QPlainTextEdit(this);
  text_->setObjectName(QStringLiteral("newChatText"));
  text_->setAccessibleName(QStringLiteral("Сообщение к запросу (по желанию)"));
  text_->setTabChangesFocus(true);
  // The box shows two to three lines, plus 14 pixels: a line spacing of 16 gives 46 to 62 pixels.
  const int line = text_->fontMetrics().lineSpacing();
  text_->setMinimumHeight(2 * line + 14);
  text_->setMaximumHeight(3 * line + 14);
  content()->addWidget(text_);
  counter_ = muted(QStringLiteral("0/%1").arg(kMaxText), this);
  counter_->setAlignment(Qt::AlignRight);
  content()->addWidget(counter_);
  connect(text_, &QPlainTextEdit::textChanged, this, [this] {
    QString t = text_->toPlainText();
    if (t.size() > kMaxText) {
      // Input stops at the limit, without splitting a character.
      const QSignalBlocker block(text_);
      // Signals are blocked because setPlainText would emit textChanged and re-enter this handler.
      // It also resets the cursor, hence the move to the end, and t is read again so the counter
      // shows the cut length.
      text_->setPlainText(cutText(t, kMaxText));
      text_->moveCursor(QTextCursor::End);
      t = text_->toPlainText();
    }
    counter_->setText(QStringLiteral("%1/%2").arg(t.size()).arg(kMaxText));
  });
  content()->addWidget(
      muted(QStringLiteral("При первой обычной отправке KIV запоминает ключ устройства. Если "
                           "хочешь подтвердить его вручную, отправь запрос без текста и сверь "
                           "код после принятия."),
            this));
  connect(addButton(QStringLiteral("Отмена")), &QPushButton::clicked, this, &QDialog::reject);
  connect(addButton(QStringLiteral("Отправить запрос"), true), &QPushButton::clicked, this,
          &QDialog::accept);
  QWidget* focus = handle.isEmpty() ? static_cast<QWidget*>(login_) : text_;
  // Focus is requested now and again once the event loop runs. With the widget as context, the
  // timer is dropped if the widget dies first.
  QTimer::singleShot(0, focus, [focus] { focus->setFocus(); });
  focus->setFocus();
}

QString NewChatDialog::peer() const { return kivRecipient(login_->text()); }

// Trimming comes after the limit, so the result can be shorter than the counter says, and spaces
// alone give an empty text.
QString NewChatDialog::requestText() const { return text_->toPlainText().trimmed(); }

}  // namespace kiv
