/*
 * Turns the worker's error codes into Russian texts for the user and decides which failed
 * deliveries may be tried again. The texts sit in a constant array, which is copied into a hash on
 * the first lookup and only read afterwards. The retry decision does not use those texts: it goes
 * by the type of the exception and, for worker errors, by the code. A code can therefore be
 * retryable without having a text of its own.
 */
#include "session/session_errors.h"

#include <QHash>

namespace kiv {

namespace {

// Plain pointers to literals let the array be constexpr; table() makes the QStrings at run time.
struct CodeText {
  const char* code;
  const char* text;
};

// Codes have to match the worker's spelling to the letter, including the capitals in "SMS
// unavailable". Limits named in the texts, such as 12 characters or 20 pinned messages, are typed
// in by hand, so a changed limit needs its text changed too. Two codes may share one text, but
// each code should have a single row.
constexpr CodeText kTexts[] = {
    {"registration", "Проверь одноразовый код и доступность логина."},
    {"invalid username",
     "Логин должен содержать 3–30 строчных латинских букв, цифр или знаков . _ = -."},
    {"missing password", "Введи пароль."},
    {"missing invite", "Введи одноразовый код или вставь ссылку-приглашение."},
    {"short password", "Придумай пароль минимум из 12 символов."},
    {"username taken", "Этот логин уже занят. Выбери другой или нажми «Войти»."},
    {"invite rejected", "Код недействителен. Он мог истечь или уже быть использован."},
    {"rate limited", "Слишком много попыток. Повтори через минуту."},
    {"invalid login", "Неверный логин или пароль."},
    {"session ended", "Сеанс завершён на сервере. Войди снова, чтобы продолжить."},
    {"session expired", "Вход нужно обновить. Введи пароль ещё раз."},
    {"invalid peer", "Введи ник другого пользователя KIV."},
    {"verify peer", "Сначала сверь код устройства собеседника."},
    {"device trust changed",
     "Для доставки нужно подтвердить хотя бы одно активное устройство собеседника."},
    {"account trust changed",
     "Ключ аккаунта собеседника изменился. Сверь новый ключ перед отправкой."},
    {"voice unavailable", "Голосовая связь сейчас недоступна."},
    {"invalid voice channel", "Введи название канала до 40 символов."},
    {"voice channel limit", "В сообществе может быть до 12 голосовых каналов."},
    {"history sync pending",
     "Настройка истории обновляется. Повтори приглашение через несколько секунд."},
    {"history own setup", "Для передачи истории подтверди свой ПК в разделе «Мои устройства»."},
    {"history peer setup",
     "Для доступа к истории новый участник должен включить ключ аккаунта и подтвердить своё "
     "устройство в KIV."},
    {"peer device pending", "Собеседнику нужно подтвердить своё новое устройство в KIV."},
    {"confirm own device", "Подтверди этот компьютер в разделе «Мои устройства»."},
    {"security password", "Не удалось подтвердить пароль аккаунта."},
    {"recovery key rejected", "Ключ восстановления не подошёл."},
    {"recovery already set", "Ключ восстановления уже создан."},
    {"account security unavailable",
     "Действие временно недоступно. Проверь, что это устройство может подтверждать другие."},
    {"no device keys", "У собеседника пока нет доступного ключа. Попроси открыть KIV и повтори."},
    {"invalid group name", "Введи название группы до 80 символов."},
    {"forward protected", "В этом чате отключена пересылка."},
    {"group permission", "У твоей роли нет прав на это действие."},
    {"group unavailable", "Группа недоступна. Обнови список чатов."},
    {"server muted", "На этом сервере временно ограничена отправка сообщений."},
    {"group membership changed", "Состав группы изменился. Дождись синхронизации и повтори."},
    {"verify group",
     "Открой участников группы и сверь устройства. Для отправки нужен подтверждённый получатель у "
     "каждого участника."},
    {"not a group member", "Пользователь ещё не вступил в группу."},
    {"invalid pinned message", "Закреплённое сообщение недоступно."},
    {"pin limit", "Можно закрепить до 20 сообщений."},
    {"invalid introduction", "Приветствие должно содержать не больше 500 символов."},
    {"wait for peer", "Дождись, пока собеседник примет приглашение."},
    {"code mismatch", "Код устройства не совпал."},
    {"unencrypted", "Не удалось подтвердить шифрование."},
    {"attachment too large", "Размер файла превышает 10 МБ."},
    {"invalid attachment", "Вложение недоступно."},
    {"invalid email", "Проверь адрес почты."},
    {"invalid invitation verification", "Код неверный, уже использован или просрочен."},
    {"invalid factor password", "Проверь текущий пароль."},
    {"factor unavailable", "Не удалось изменить двухфакторную защиту."},
    {"SMS unavailable", "Сервис проверки номера недоступен."},
    {"phone unavailable", "Не удалось привязать номер."},
    {"invitation requires email", "Сначала привяжи и подтверди свою почту."},
    {"invalid sign-in code", "Код неверный, уже использован или просрочен."},
    {"email sign-in unavailable", "Вход по коду сейчас недоступен."},
    {"invitation unavailable", "Не удалось отправить письмо. Попробуй позже."},
    {"registration email unavailable", "Регистрация по почте пока недоступна на сервере."},
    {"registration email unverified",
     "Открой письмо KIV, подтверди адрес и нажми «Создать аккаунт» ещё раз."},
    {"email already linked", "Этот адрес уже связан с аккаунтом."},
    {"email unavailable", "Сейчас сервер не может отправить письмо."},
    {"invalid email verification", "Подтверди ссылку в письме и проверь пароль."},
    {"server link invalid", "Ссылка истекла, отозвана или исчерпала лимит."},
    {"community service unavailable", "Сервис приглашений или голосовых каналов недоступен."},
    {"attachment cancelled", "Отправка остановлена. Оставшиеся файлы можно отправить повторно."},
    {"klipy unconfigured", "Для поиска в чате нужен ключ KLIPY."},
    {"klipy unavailable", "Каталог KLIPY сейчас недоступен."},
};

// Built once, on the first call; C++ makes the initialization of a local static thread-safe.
// insert() overwrites an equal key, so of two rows with the same code the later one would win.
const QHash<QString, QString>& table() {
  static const QHash<QString, QString> t = [] {
    QHash<QString, QString> h;
    for (const auto& row : kTexts)
      h.insert(QString::fromUtf8(row.code), QString::fromUtf8(row.text));
    return h;
  }();
  return t;
}

}  // namespace

// "timeout" and "unavailable" have no row, so both give the default text, although mayRetry()
// treats them as retryable. "rate limited" has a row and gets its own text. An unknown code is not
// an error here.
QString userTextForCode(const QString& code) {
  auto it = table().constFind(code);
  return it == table().constEnd() ? QString::fromUtf8(kDefaultUserText) : it.value();
}

// Counts the rows of the array, which equals the number of codes only as long as no code appears
// twice.
int userTextCount() { return static_cast<int>(std::size(kTexts)); }

// The worker's "timeout" is as safe to retry as "unavailable": the
// transaction id makes a resend land once.
bool mayRetry(std::exception_ptr error) {
  try {
    // Rethrowing is how the type held by an exception_ptr is found out: the handlers below do the
    // sorting. The pointer must hold an exception, as rethrow_exception() requires a non-null one.
    std::rethrow_exception(error);
  } catch (const RequestTimeout&) {
    return true;
  } catch (const UserMessageError& e) {
    // Compares the worker's code and not the Russian message, so rewording a text cannot change
    // what is retried. "rate limited" gives true, "invalid login" gives false.
    return e.code() == QLatin1String("unavailable") || e.code() == QLatin1String("rate limited") ||
           e.code() == QLatin1String("timeout");
  } catch (const std::ios_base::failure&) {
    return true;
  } catch (...) {
  }
  // Everything else ends here, including SessionStateError and AnswerShapeError. The empty
  // catch-all above keeps the rethrown exception from leaving the function, so callers just get
  // false.
  return false;
}

}  // namespace kiv
