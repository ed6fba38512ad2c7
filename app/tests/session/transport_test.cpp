#include "session_test_support.h"

#include "shell/error_hooks.h"
#include "session/worker_log.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>

using namespace kiv;
using namespace kiv::test;

TEST(SessionTransport, NoWorkerAndClosedSessionFailWithStateTexts) {
  FakeWorker fake;
  auto session = fake.session();
  EXPECT_EQ(failureOf(run(session->request("sync"))), "state:Служба KIV недоступна");
  session->cancelAttachmentRequest(3);  // no worker: nothing to write to
  finish(launch(session->close()));
  EXPECT_EQ(failureOf(run(session->start())), "state:Сессия KIV завершена");
  EXPECT_EQ(fake.starts(), 0);
}

TEST(SessionTransport, ByteExactLinesIdsFromOneAndAcrossRestart) {
  FakeWorker fake;
  fake.rules(J(R"([{"op":"history","actions":[{"answerNoValue":1}]},
                   {"op":"crash","actions":[{"exit":7}]},
                   {"op":"ping","actions":[{"answer":"pong"}]}])"));
  auto session = fake.session();
  finish(launch(session->start()));
  Json params = Json::object();
  params["room"] = "!r:kiv";
  params["before"] = "t1";
  auto history = run(session->request("history", params));
  ASSERT_FALSE(history->error) << failureOf(history);
  EXPECT_TRUE(history->value->is_null());  // no "value" means null
  session->cancelAttachmentRequest(1);
  EXPECT_EQ(failureOf(run(session->request("crash"))), "state:Связь с KIV прервана");
  EXPECT_FALSE(session->hasWorker());
  EXPECT_EQ(failureOf(run(session->request("ping"))), "state:Служба KIV недоступна");

  finish(launch(session->start()));
  int seenId = 0;
  RequestOptions options;
  options.onId = [&](int id) { seenId = id; };
  auto ping = run(session->request("ping", Json::object(), options));
  EXPECT_EQ(*ping->value, "pong");
  EXPECT_EQ(seenId, 3);  // the refused request took no id
  std::vector<std::string> expected = {
      "#start",
      R"({"id":1,"op":"history","room":"!r:kiv","before":"t1"})",
      R"({"op":"cancelAttachment","target":1})",
      R"({"id":2,"op":"crash"})",
      "#start",
      R"({"id":3,"op":"ping"})",
  };
  EXPECT_EQ(fake.lines(), expected);
  finish(launch(session->close()));
}

TEST(SessionTransport, ProgressIsClampedAndOnlyForItsRequest) {
  FakeWorker fake;
  fake.rules(J(R"([{"op":"sendAttachment","actions":[{"progress":[250,100]},{"progress":[1,4]},
                     {"progress":[-5,10]},{"progress":[1,0]},{"answer":"done"}]},
                   {"op":"plain","actions":[{"progress":[1,2]},{"answer":1}]}])"));
  auto session = fake.session();
  finish(launch(session->start()));
  std::vector<double> seen;
  RequestOptions options;
  options.onProgress = [&](double f) { seen.push_back(f); };
  auto upload = run(session->request("sendAttachment", Json::object(), options));
  // A progress line with unusable counts is dropped, never taken as the
  // upload's answer.
  ASSERT_FALSE(upload->error) << failureOf(upload);
  EXPECT_EQ(*upload->value, "done");
  EXPECT_EQ(seen, (std::vector<double>{1.0, 0.25, 0.0}));
  auto plain = run(session->request("plain"));
  EXPECT_EQ(*plain->value, 1);
  finish(launch(session->close()));
}

TEST(SessionTransport, TimeoutDropsTheLateAnswer) {
  FakeWorker fake;
  fake.rules(J(R"([{"op":"slow","actions":[{"sleepMs":500},{"answer":"late"}]},
                   {"op":"ping","actions":[{"answer":"pong"}]}])"));
  auto session = fake.session();
  finish(launch(session->start()));
  RequestOptions options;
  options.timeout = std::chrono::milliseconds(150);
  auto slow = run(session->request("slow", Json::object(), options));
  EXPECT_EQ(failureOf(slow), "timeout");
  auto ping = run(session->request("ping"));
  ASSERT_FALSE(ping->error) << failureOf(ping);
  EXPECT_EQ(*ping->value, "pong");
  finish(launch(session->close()));
}

TEST(SessionTransport, WorkerExitFailsEveryWaitingRequest) {
  FakeWorker fake;
  fake.rules(J(R"([{"op":"die","actions":[{"sleepMs":200},{"exit":3}]}])"));
  auto session = fake.session();
  finish(launch(session->start()));
  auto a = launch(session->request("die"));
  auto b = launch(session->request("sync"));
  auto c = launch(session->request("history"));
  for (auto* out : {&a, &b, &c}) {
    finish(*out);
    EXPECT_EQ(failureOf(*out), "state:Связь с KIV прервана");
  }
  EXPECT_EQ(failureOf(run(session->request("sync"))), "state:Служба KIV недоступна");
}

TEST(SessionTransport, BadLinesCostOnlyThemselves) {
  FakeWorker fake;
  // {"id":1,"value":"\xff"} is not UTF-8; then "[1]", "nope", and the
  // real answer ended by a lone CR, then one ended by CRLF.
  fake.rules(J(R"([{"op":"mixed","actions":[{"rawHex":"7b226964223a312c2276616c7565223a22ff227d0a"},
                     {"raw":"[1]"},{"raw":"nope"},{"rawHex":"7b226964223a312c2276616c7565223a226f6b227d0d"}]},
                   {"op":"next","actions":[{"rawHex":"7b226964223a322c2276616c7565223a22d0b4d0b0227d0d0a"}]}])"));
  int hooked = 0;
  auto previous = setUnhandledErrorHook([&](std::exception_ptr) {
    ++hooked;
    return true;
  });
  auto session = fake.session();
  finish(launch(session->start()));
  auto mixed = run(session->request("mixed"));
  ASSERT_FALSE(mixed->error) << failureOf(mixed);
  EXPECT_EQ(*mixed->value, "ok");
  auto next = run(session->request("next"));
  ASSERT_FALSE(next->error) << failureOf(next);
  EXPECT_EQ(*next->value, "да");
  EXPECT_EQ(hooked, 3);
  setUnhandledErrorHook(previous);
  finish(launch(session->close()));
}

TEST(SessionTransport, ErrorAnswersCarryTextAndCode) {
  FakeWorker fake;
  fake.rules(J(R"([{"op":"a","actions":[{"error":"rate limited"}]},
                   {"op":"b","actions":[{"error":"Rate limited"}]},
                   {"op":"c","actions":[{"error":"timeout"}]},
                   {"op":"d","actions":[{"error":""}]},
                   {"op":"e","actions":[{"error":"attachment cancelled"}]},
                   {"op":"f","actions":[{"answer":{"error":"inside the value"}}]}])"));
  auto session = fake.session();
  finish(launch(session->start()));
  const std::string fallback = "Действие недоступно. Проверь соединение и повтори.";
  EXPECT_EQ(failureOf(run(session->request("a"))),
            "user:rate limited:Слишком много попыток. Повтори через минуту.");
  EXPECT_EQ(failureOf(run(session->request("b"))), "user:Rate limited:" + fallback);
  EXPECT_EQ(failureOf(run(session->request("c"))), "user:timeout:" + fallback);
  EXPECT_EQ(failureOf(run(session->request("d"))), "user::" + fallback);
  EXPECT_EQ(
      failureOf(run(session->request("e"))),
      "user:attachment cancelled:Отправка остановлена. Оставшиеся файлы можно отправить повторно.");
  auto f = run(session->request("f"));
  EXPECT_FALSE(f->error);
  finish(launch(session->close()));
}

TEST(SessionErrors, EveryCodeHasItsText) {
  const std::pair<const char*, const char*> table[] = {
      {"registration", "Проверь одноразовый код и доступность логина."},
      {"invalid username",
       "Логин должен содержать 3–30 строчных латинских букв, цифр или знаков . _ = -."},
      {"missing password", "Введи пароль."},
      {"missing invite", "Введи одноразовый код или вставь ссылку-приглашение."},
      {"short password", "Придумай пароль минимум из 12 символов."},
      {"username taken", "Этот логин уже занят. Выбери другой или нажми «Войти»."},
      {"invite rejected", "Код недействителен. Он мог истечь или уже быть использован."},
      {"rate limited", "Слишком много попыток. Повтори через минуту."},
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
       "Открой участников группы и сверь устройства. Для отправки нужен подтверждённый получатель "
       "у каждого "
       "участника."},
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
      // The worker's codes for a refused login and a session the server ended.
      {"invalid login", "Неверный логин или пароль."},
      {"session ended", "Сеанс завершён на сервере. Войди снова, чтобы продолжить."},
      {"session expired", "Вход нужно обновить. Введи пароль ещё раз."},
  };
  EXPECT_EQ(std::size(table), 64u);
  EXPECT_EQ(userTextCount(), 64);
  for (const auto& [code, text] : table) {
    EXPECT_EQ(userTextForCode(QString::fromUtf8(code)).toStdString(), text) << code;
  }
  for (const char* other : {"unavailable", "timeout", "invalid factor", "invalid server",
                            "history migration", "invalid edit target", "saved room unavailable",
                            "session revocation failed", "RATE LIMITED", " rate limited"}) {
    EXPECT_EQ(userTextForCode(QString::fromUtf8(other)).toStdString(),
              "Действие недоступно. Проверь соединение и повтори.")
        << other;
  }
}

// The transport on its own: the exit handler sees the waiting requests
// already failed, stop() lets the worker end, refuseStarts() holds.
TEST(WorkerTransport, ExitHandlerStopAndRefusedStarts) {
  FakeWorker fake;
  fake.rules(J(R"([{"op":"crash","actions":[{"exit":3}]},
                   {"op":"ping","actions":[{"answer":"pong"}]}])"));
  WorkerTransport transport;
  transport.setProgram(QStringLiteral(KIV_FAKE_WORKER));
  int exits = 0;
  bool failedBeforeHandler = false;
  std::shared_ptr<Outcome<Json>> crash;
  transport.setExitHandler([&] {
    ++exits;
    failedBeforeHandler = !transport.running();
  });
  finish(launch(transport.start()));
  ASSERT_TRUE(transport.running());
  EXPECT_GT(transport.pid(), 0);
  crash = run(transport.request("crash"));
  EXPECT_EQ(failureOf(crash), "state:Связь с KIV прервана");
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(failedBeforeHandler);
  EXPECT_EQ(transport.lastId(), 1);

  finish(launch(transport.start()));
  EXPECT_EQ(*run(transport.request("ping"))->value, "pong");
  EXPECT_EQ(transport.lastId(), 2);
  finish(launch(transport.stop()));
  EXPECT_FALSE(transport.running());
  EXPECT_EQ(exits, 2);
  transport.refuseStarts();
  EXPECT_EQ(failureOf(run(transport.start())), "state:Сессия KIV завершена");
  EXPECT_EQ(fake.starts(), 2);
}

// Seen by the fake within the deadline while this thread does not return to
// its event loop.
bool recordedWithoutEvents(const FakeWorker& fake, const std::string& line) {
  for (int i = 0; i < 2000; ++i) {
    const auto lines = fake.lines();
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
    QThread::msleep(10);
  }
  return false;
}

bool exited(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray text = stat.readAll();
  const auto close = text.lastIndexOf(')');
  return close < 0 || text.mid(close + 2, 1) == "Z";
}

TEST(WorkerTransport, LinesGoOutAtOnceLargeOnesWholeAndBeforeTheInputCloses) {
  FakeWorker fake;
  fake.rules(J(R"([{"op":"ping","actions":[{"answer":"pong"}]},
                   {"op":"big","actions":[{"answer":"whole"}]}])"));
  WorkerTransport transport;
  transport.setProgram(QStringLiteral(KIV_FAKE_WORKER));
  finish(launch(transport.start()));
  // Written when asked, not when the event loop next runs: a request made
  // before a long stretch of UI work is already with the worker.
  auto ping = launch(transport.request("ping"));
  EXPECT_TRUE(recordedWithoutEvents(fake, R"({"id":1,"op":"ping"})"));
  finish(ping);
  EXPECT_EQ(*ping->value, "pong");

  // More than the pipe holds: the rest follows as the worker reads, and the
  // end of input comes only after the last byte.
  Json params = Json::object();
  params["text"] = std::string(3 * 1024 * 1024, 'x');
  auto big = launch(transport.request("big", params));
  auto stopped = launch(transport.stop());
  finish(stopped, 20000);
  EXPECT_FALSE(transport.running());
  const auto lines = fake.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().size(),
            std::string(R"({"id":2,"op":"big","text":""})").size() + (3u << 20));
  finish(big);
  ASSERT_FALSE(big->error) << failureOf(big);
  EXPECT_EQ(*big->value, "whole");
}

TEST(WorkerTransport, AWriteToAWorkerThatIsGoneFailsTheRequestOnly) {
  FakeWorker fake;
  fake.rules(J(R"([{"op":"crash","actions":[{"exit":3}]}])"));
  WorkerTransport transport;
  transport.setProgram(QStringLiteral(KIV_FAKE_WORKER));
  finish(launch(transport.start()));
  const qint64 pid = transport.pid();
  auto crash = launch(transport.request("crash"));
  // Gone, and its exit not yet taken in by this side: the next line meets a
  // pipe without a reader, which must fail the request, not end this program.
  for (int i = 0; i < 2000 && !exited(pid); ++i) QThread::msleep(10);
  ASSERT_TRUE(exited(pid));
  auto after = run(transport.request("after"));
  EXPECT_EQ(failureOf(after), "state:Связь с KIV прервана");
  finish(crash);
  EXPECT_EQ(failureOf(crash), "state:Связь с KIV прервана");
  EXPECT_TRUE(spinUntil([&] { return !transport.running(); }));
}

namespace {

TEST(SessionWorkerLog, LinesAreStampedBoundedAndRotatedAsTheHostsLogs) {
  QTemporaryDir folder;
  kiv::WorkerLog log(folder.path());
  // Two lines in pieces, a control character, and one line far too long.
  log.take("kiv-matrix failed: op=sync code=\"unavailable\"\nkiv-matrix fa", 42);
  log.take("iled: op=send\tx\n" + QByteArray(2000, 'z') + "\n", 42);
  QFile file(log.path());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QList<QByteArray> lines = file.readAll().split('\n');
  file.close();
  ASSERT_EQ(lines.size(), 4);  // three lines and the empty rest
  EXPECT_TRUE(lines[0].endsWith(" pid=42 kiv-matrix failed: op=sync code=\"unavailable\"\r"))
      << lines[0].toStdString();
  EXPECT_TRUE(lines[1].endsWith("op=send x\r")) << lines[1].toStdString();
  EXPECT_EQ(lines[2].count('z'), kiv::WorkerLog::kLineBytes);
  // Past 256 KiB the file becomes the previous generation.
  for (int i = 0; i < 600; ++i) log.take(QByteArray(500, 'a') + "\n", 42);
  EXPECT_TRUE(QFileInfo::exists(folder.filePath(QStringLiteral("worker.previous.log"))));
  EXPECT_LT(QFileInfo(log.path()).size(), kiv::WorkerLog::kLimit);
  EXPECT_GE(QFileInfo(folder.filePath(QStringLiteral("worker.previous.log"))).size(),
            kiv::WorkerLog::kLimit);
}

}  // namespace
