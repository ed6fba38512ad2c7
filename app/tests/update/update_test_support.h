/*
 * Gives the updater surroundings that a test controls: UpdateWorld creates folders, certificates,
 * key and origin, and points the updater at them through environment variables and the hooks of
 * updateEnvironment(). A test signs a payload with manifestFor, decides what the origin answers
 * and starts a check, whose outcome arrives while runCheck spins the event loop. TestOrigin runs
 * in that same thread, so it answers just while the loop turns. Environment and hooks are
 * process-wide, so two worlds alive at once would overwrite each other's settings.
 */
#pragma once

// What the updater tests share: a local HTTPS origin on the test CA whose
// answers each test decides, a release-signing key pair made here, release
// archives written with libarchive, and a per-user program folder.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>

#include "test_certificates.hpp"
#include "qt/event_loop.h"
#include "update/release_manifest.h"
#include "update/release_updates.h"
#include "update/update_fetch.h"
#include "qt/quiet_exit.h"

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads sit in the global
// namespace beside Qt's types.
inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}

namespace kiv::test {

// QApplication keeps using argc and argv for its whole life, so both are static. Repeated calls
// return the same instance.
inline QApplication& app() {
  static int argc = 1;
  static char name[] = "app_update_tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: tearing Qt down during exit races its own statics.
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

// One request as the origin saw it.
struct SeenRequest {
  QByteArray path;
  QMap<QByteArray, QByteArray> headers;  // names in lower case
};

// How the origin answers one request.
struct OriginAnswer {
  int status = 200;
  // Sent in addition to Content-Length and Connection, which respond() writes itself.
  QList<QPair<QByteArray, QByteArray>> headers = {};
  QByteArray body = {};
  // The announced length, when it differs from the body's.
  qint64 contentLength = -1;
  // Send only this many body bytes, then drop the connection.
  qint64 sendBytes = -1;
  // Never answer, or send the head and then nothing.
  bool stallHead = false;
  bool stallBody = false;
};

inline OriginAnswer answer(int status, QByteArray body = {},
                           QList<QPair<QByteArray, QByteArray>> headers = {}) {
  OriginAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

// A small HTTPS server that reads request heads and gives one answer per connection. A request is
// recorded in seen before handler is asked, so stalled and cut answers are counted as well.
class TestOrigin : public QObject {
 public:
  // Looked up at each request, so a test may swap it between runs; while it is empty the answer is
  // 404.
  std::function<OriginAnswer(const SeenRequest&)> handler;
  std::vector<SeenRequest> seen;

  explicit TestOrigin(const kiv::testing::TestCertificates& certs) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(
        QSslCertificate::fromPath(QString::fromStdString(certs.cert_file)));
    QFile keyFile(QString::fromStdString(certs.key_file));
    keyFile.open(QIODevice::ReadOnly);
    config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_.setSslConfiguration(config);
    // QSslServer emits this signal once the TLS handshake is done, so the sockets taken here are
    // already encrypted. The loop drains the queue, as several connections may be waiting.
    connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
      while (auto* socket = qobject_cast<QSslSocket*>(server_.nextPendingConnection()))
        accept(socket);
    });
    // Port 0 lets the system pick a free port; origin() reads it back, so its result is usable
    // after this call.
    server_.listen(QHostAddress::LocalHost, 0);
  }
  ~TestOrigin() override {
    // Stalled answers leave their sockets open, and these are cut here. Sockets already deleted
    // after a disconnect read as null.
    for (auto& s : sockets_)
      if (s) s->abort();
  }

  QString origin() const {
    return QStringLiteral("https://127.0.0.1:%1").arg(server_.serverPort());
  }
  int requestsFor(const QByteArray& path) const {
    int n = 0;
    for (const auto& r : seen) n += r.path == path;
    return n;
  }

 private:
  // The head may arrive in several pieces, so they gather in a buffer that lives with the
  // connection's lambda, and nothing is answered until the blank line is in.
  void accept(QSslSocket* socket) {
    sockets_.append(socket);
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
      buffer->append(socket->readAll());
      const qsizetype end = buffer->indexOf("\r\n\r\n");
      if (end < 0) return;
      SeenRequest request;
      const QList<QByteArray> lines = buffer->left(end).split('\n');
      buffer->clear();
      request.path = lines.value(0).split(' ').value(1);
      for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        // Splitting at the first colon keeps later ones in the value: "Host: localhost:8443" gives
        // "host" and "localhost:8443".
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
          request.headers[line.left(colon).trimmed().toLower()] = line.mid(colon + 1).trimmed();
      }
      seen.push_back(request);
      respond(socket, handler ? handler(request) : answer(404));
    });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
  }

  // Plays back an answer with its faults. For a body of 1000 bytes and sendBytes 500, the head
  // announces 1000, 500 are written and the connection closes, which the client sees as a broken
  // transfer. Both stalls return without closing, so the client's own timeout has to end them.
  static void respond(QSslSocket* socket, const OriginAnswer& a) {
    if (a.stallHead) return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(a.status) + " X\r\n";
    for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
    const qint64 length = a.contentLength >= 0 ? a.contentLength : a.body.size();
    head += "Content-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n";
    socket->write(head);
    if (a.stallBody) return;
    socket->write(a.sendBytes >= 0 ? a.body.left(a.sendBytes) : a.body);
    // Lets pending bytes go out before closing; abort() would drop them.
    socket->disconnectFromHost();
  }

  QSslServer server_;
  QList<QPointer<QSslSocket>> sockets_;
};

// A release-signing key pair of 3072 bits, made for this test.
class TestKey {
 public:
  TestKey() : key_(EVP_RSA_gen(3072)) {}
  ~TestKey() { EVP_PKEY_free(key_); }
  // A copy would free the same key twice.
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  // Gives lower-case hex, 768 digits for 3072 bits. As n starts out null, OpenSSL allocates the
  // number, so it and the hex text are both freed here, each with its own function.
  QString modulus() const {
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_N, &n);
    char* hex = BN_bn2hex(n);
    QString text = QString::fromLatin1(hex).toLower();
    OPENSSL_free(hex);
    BN_free(n);
    return text;
  }
  // Signs with SHA-256 and OpenSSL's default RSA padding, PKCS #1 v1.5. The first EVP_DigestSign
  // call has no buffer and reports the length needed, 384 bytes for this key; the second writes
  // the signature and sets the length used.
  QByteArray sign(const QByteArray& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(data.constData()),
                   static_cast<std::size_t>(data.size()));
    QByteArray out(static_cast<qsizetype>(length), '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                   reinterpret_cast<const unsigned char*>(data.constData()),
                   static_cast<std::size_t>(data.size()));
    EVP_MD_CTX_free(ctx);
    out.resize(static_cast<qsizetype>(length));
    return out;
  }

 private:
  EVP_PKEY* key_;
};

// A signed manifest for a payload object.
inline QByteArray manifestFor(const QJsonObject& payload, const TestKey& key) {
  const QByteArray bytes = QJsonDocument(payload).toJson(QJsonDocument::Compact);
  QJsonObject outer{{"payload", QString::fromLatin1(bytes.toBase64())},
                    {"signature", QString::fromLatin1(key.sign(bytes).toBase64())}};
  return QJsonDocument(outer).toJson(QJsonDocument::Compact);
}

// Size and digest are computed from the artifact, so they match unless a test serves other bytes.
// The expiry is seven days ahead of the real clock, because releaseOf and runCheck pass no time of
// their own.
inline QJsonObject payloadFor(int build, const QByteArray& artifact,
                              const QString& version = QStringLiteral("0.9.5")) {
  return QJsonObject{
      {"version", version},
      {"build", build},
      {"size", static_cast<qint64>(artifact.size())},
      {"sha256",
       QString::fromLatin1(QCryptographicHash::hash(artifact, QCryptographicHash::Sha256).toHex())},
      {"expires", QDateTime::currentDateTimeUtc().addDays(7).toString(Qt::ISODate)},
      {"platform", "windows-x64"},
  };
}

// One member of a release archive.
struct Member {
  std::string path = {};
  mode_t type = AE_IFREG;
  QByteArray data = {};
  std::string link = {};  // symbolic link target, or hard link source when hard
  bool hard = false;
  int perm = 0644;
};

// A gzip-compressed tar archive of the members.
inline QByteArray archiveOf(const std::vector<Member>& members) {
  // Lies below TMPDIR, which UpdateWorld points at its temp folder. It is removed on return, so it
  // does not show up in downloads().
  QTemporaryDir dir;
  const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("a.tar.gz")));
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.constData());
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_perm(e, static_cast<mode_t>(m.perm));
    if (m.hard) {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_hardlink(e, m.link.c_str());
      archive_entry_set_size(e, 0);
    } else {
      archive_entry_set_filetype(e, m.type);
      if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
      if (m.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
      // The header must announce exactly the bytes that follow; members other than regular files
      // carry none.
      archive_entry_set_size(e, m.type == AE_IFREG ? m.data.size() : 0);
    }
    archive_write_header(a, e);
    if (!m.hard && m.type == AE_IFREG && !m.data.isEmpty())
      archive_write_data(a, m.data.constData(), static_cast<std::size_t>(m.data.size()));
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and the rest of the gzip stream, so it must come before
  // the file is read back.
  archive_write_close(a);
  archive_write_free(a);
  QFile file(QFile::decodeName(path));
  file.open(QIODevice::ReadOnly);
  return file.readAll();
}

// The program folder of a new version: its program and a library beside it.
inline std::vector<Member> programMembers(const QByteArray& marker = "0.9.5") {
  // The order matters: one install test drops the program by its index 1. Mode 04755 carries the
  // set-user-id bit so that a test can show it does not survive unpacking.
  return {
      {"./", AE_IFDIR, {}, {}, false, 0755},
      {"./kiv_orvo", AE_IFREG, "#!/bin/sh\necho " + marker + "\n", {}, false, 04755},
      {"./lib/", AE_IFDIR, {}, {}, false, 0755},
      {"./lib/libapp.so.1", AE_IFREG, QByteArray(200000, 'L'), {}, false, 0644},
      {"./lib/libapp.so", AE_IFLNK, {}, "libapp.so.1", false, 0777},
  };
}

// A per-user install: root/0.9.4 holds the running program, root/current
// points at it; the updater's outside effects are recorded.
class UpdateWorld {
 public:
  UpdateWorld()
      : certs(kiv::testing::make_test_certificates(
            dir.filePath(QStringLiteral("tls")).toStdString())) {
    app();
    root = dir.filePath(QStringLiteral("programs"));
    temp = dir.filePath(QStringLiteral("tmp"));
    QDir().mkpath(root + QStringLiteral("/0.9.4"));
    QDir().mkpath(temp);
    QFile program(root + QStringLiteral("/0.9.4/kiv_orvo"));
    program.open(QIODevice::WriteOnly);
    program.write("#!/bin/sh\necho 0.9.4\n");
    program.close();
    program.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                           QFileDevice::ExeOwner);
    QFile::link(QStringLiteral("0.9.4"), root + QStringLiteral("/current"));
    qputenv("TMPDIR", QFile::encodeName(temp));
    qputenv("KIV_EXTRA_CA_FILE", QByteArray::fromStdString(certs.ca_file));
    qputenv("KIV_UPDATE_PUBLIC_KEY", key.modulus().toLatin1());
    // The origin gets its port on construction, so the variable with its address can be set only
    // afterwards.
    origin = std::make_unique<TestOrigin>(certs);
    qputenv("KIV_UPDATE_ORIGIN", origin->origin().toLatin1());
    updateTimings() = UpdateTimings{3000, 3000, 3000, 10};
    UpdateEnvironment& env = updateEnvironment();
    env.programFolder = [this] { return root + QStringLiteral("/0.9.4"); };
    // Records the start without launching anything and returns startWorks, so a test can play a
    // failed start. The hooks hold this, so the world has to outlive the updater's work.
    env.startDetached = [this](const QString& program, const QStringList& arguments,
                               const QString& folder) {
      started.push_back(QStringList{program} + arguments + QStringList{folder});
      return startWorks;
    };
    env.exitProcess = [this](int code) { exits.push_back(code); };
  }

  // Serves the manifest and the release file (as given) at their paths.
  void serve(const QByteArray& manifest, const QByteArray& file,
             const QByteArray& version = "0.9.5") {
    origin->handler = [manifest, file, version](const SeenRequest& r) {
      if (r.path == "/windows/latest.json") return answer(200, manifest);
      if (r.path == "/windows/KIV-Setup-" + version + ".exe") return answer(200, file);
      return answer(404);
    };
  }

  QString currentTarget() const { return QFile::symLinkTarget(root + QStringLiteral("/current")); }
  QStringList rootEntries() const {
    // Hidden adds dot names and System adds links whose target is gone, so leftovers of either
    // kind are seen. Sorting by name allows comparison with a fixed list.
    return QDir(root).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
  }
  QStringList downloads() const {
    return QDir(temp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  }

  // Declared before certs, whose initializer writes into this folder. As the first member it is
  // also destroyed last, after the origin is gone.
  QTemporaryDir dir;
  kiv::testing::TestCertificates certs;
  TestKey key;
  QString root;
  QString temp;
  std::unique_ptr<TestOrigin> origin;
  std::vector<QStringList> started;
  std::vector<int> exits;
  bool startWorks = true;
};

// Runs the manifest check to its end.
struct CheckOutcome {
  bool finished = false;
  // With finished set, an empty release and an empty failure together mean that no newer build was
  // offered.
  std::optional<WindowsRelease> release;
  std::optional<UpdateFailure> failure;
};
// The default of 8 seconds lies above the 3-second limits UpdateWorld sets, which leaves the
// updater time to report its own timeout. If the wait runs out, finished stays false.
inline CheckOutcome runCheck(int ms = 8000) {
  CheckOutcome out;
  QObject context;
  checkWindowsUpdate(&context,
                     [&out](std::optional<WindowsRelease> r, std::optional<UpdateFailure> f) {
                       out.finished = true;
                       out.release = std::move(r);
                       out.failure = std::move(f);
                     });
  kiv::testing::spinUntil([&] { return out.finished; }, ms);
  return out;
}

}  // namespace kiv::test
