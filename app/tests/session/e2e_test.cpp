// The session against the real worker and the homeserver test double:
// sign in, then a new session on the same data directory restores it.

#include <QLabel>

#include "kiv_testserver/homeserver.hpp"
#include "session_test_support.h"
#include "shell/home_screen.h"

using namespace kiv;
using namespace kiv::test;

namespace {

class RealWorker {
 public:
  RealWorker() {
    app();
    server_.start();
    server_.control("POST", "users",
                    nlohmann::json{{"username", "anna"}, {"password", "correct horse"}, {"email", "anna@kiv.test"}});
    qputenv("KIV_HOMESERVER_URL", QByteArray::fromStdString(server_.base_url() + "/"));
    qputenv("KIV_EXTRA_CA_FILE", QByteArray::fromStdString(server_.ca_file()));
    qputenv("KIV_SECRET_KEY_FILE", dir_.filePath(QStringLiteral("secret.key")).toLocal8Bit());
  }
  ~RealWorker() {
    qunsetenv("KIV_HOMESERVER_URL");
    qunsetenv("KIV_EXTRA_CA_FILE");
    qunsetenv("KIV_SECRET_KEY_FILE");
    server_.stop();
  }
  QString dataDirectory() const { return dir_.filePath(QStringLiteral("kiv-worker-v1")); }
  std::unique_ptr<OrvoSession> session() const {
    auto s = std::make_unique<OrvoSession>(dataDirectory());
    s->setWorkerProgram(QStringLiteral(KIV_REAL_WORKER));
    return s;
  }

 private:
  QTemporaryDir dir_;
  testserver::Homeserver server_;
};

}  // namespace

TEST(SessionEndToEnd, SignInThenRestoreInANewSession) {
  RealWorker real;
  {
    auto session = real.session();
    auto restored = run(session->restore(), 20000);
    ASSERT_FALSE(restored->error) << failureOf(restored);
    EXPECT_FALSE(*restored->value);

    auto wrong = run(session->signIn("anna", "wrong password"), 40000);
    EXPECT_TRUE(wrong->error);
    EXPECT_TRUE(session->userId().isEmpty());

    auto signedIn = run(session->signIn("anna", "correct horse"), 40000);
    ASSERT_FALSE(signedIn->error) << failureOf(signedIn);
    EXPECT_EQ(session->userId(), "@anna:localhost");
    EXPECT_FALSE(session->deviceCode().isEmpty());
    finish(launch(session->close()), 10000);
    EXPECT_FALSE(session->hasWorker());
  }
  // The next run: the home screen restores the saved account by itself.
  OrvoHome::Options options;
  options.dataDirectory = real.dataDirectory();
  options.workerProgram = QStringLiteral(KIV_REAL_WORKER);
  auto page = std::make_unique<OrvoHome>(std::nullopt, nullptr, options);
  page->show();
  ASSERT_TRUE(spinUntil([&] { return !page->busy(); }, 40000));
  EXPECT_FALSE(page->message()) << page->message()->toStdString();
  ASSERT_TRUE(page->signedIn());
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("account"))->text(), "@anna:localhost");
  EXPECT_EQ(page->session()->userId(), "@anna:localhost");
  finish(launch(page->session()->close()), 10000);
}
