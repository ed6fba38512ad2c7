// Stand-in app library for the host process tests. It records its entry
// arguments and every "kiv/invite" call in the file named by
// KIV_TEST_RECORD_FILE, one line each, and the host's calls on the desktop
// channel; with KIV_TEST_ANSWER_EXIT set it answers "exit" with "quit".
#include <QFile>
#include <QLabel>
#include <QTimer>
#include <QtGlobal>

#include "kiv/embedding/app_entry.h"
#include "kiv/embedding/method_channel.h"

namespace {

void recordLine(const QByteArray& line) {
  const QString path = qEnvironmentVariable("KIV_TEST_RECORD_FILE");
  if (path.isEmpty()) return;
  QFile file(path);
  if (file.open(QIODevice::Append)) file.write(line + "\n");
}

}  // namespace

extern "C" Q_DECL_EXPORT QObject* kiv_app_main(const kiv::embedding::AppEntryArguments* arguments) {
  using namespace kiv::embedding;
  QByteArray args = "args:";
  for (const std::string& a : arguments->arguments) args += " " + QByteArray::fromStdString(a);
  recordLine(args);
  static MethodChannel* invite = nullptr;
  delete invite;
  invite = new MethodChannel(*arguments->messenger, "kiv/invite");
  invite->setMethodCallHandler([](const MethodCall& call, MethodResult result) {
    const auto* link = call.argument.getIf<std::string>();
    recordLine("invite: " + QByteArray::fromStdString(call.method) + " " +
               (link ? QByteArray::fromStdString(*link) : QByteArray("<not a string>")));
    result.success();
  });
  static MethodChannel* desktop = nullptr;
  delete desktop;
  desktop = new MethodChannel(*arguments->messenger, "kiv/windows-desktop");
  desktop->setMethodCallHandler([](const MethodCall& call, MethodResult result) {
    recordLine("desktop: " + QByteArray::fromStdString(call.method));
    result.success();
    if (call.method == "exit" && qEnvironmentVariableIsSet("KIV_TEST_ANSWER_EXIT")) {
      // The worker session would close here first.
      QTimer::singleShot(100, []() {
        desktop->invokeMethod("quit", Value(), [](const MethodResponse& response) {
          recordLine(response.isSuccess() ? "quit: answered" : "quit: refused");
        });
      });
    }
  });
  auto* root = new QLabel(QStringLiteral("test app"));
  root->setTextFormat(Qt::PlainText);
  return root;
}
