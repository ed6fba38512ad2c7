// The loopback media server, spoken to by a real HTTP client (curl).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>

#include "media/local_media_server.h"
#include "qt/child_guard.h"
#include "qt/event_loop.h"
#include "session_test_support.h"

namespace kiv::media {
namespace {

// One application for the whole program, shared with the cache tests.
QCoreApplication& app() { return test::app(); }

// A run without an HTTP answer leaves status at 0 and the maps empty, so a failed curl cannot pass
// for a 200 or a 404.
struct Reply {
  int exitCode = -1;
  int status = 0;
  QMap<QByteArray, QByteArray> headers;  // lower-case names
  QByteArray body;
};

// Runs curl while the event loop serves it; the server lives on this thread.
QByteArray runCurl(const QStringList& args, int* exitCode = nullptr) {
  // The output is only what curl wrote to stdout; what the caller adds with `-i`, `-w` or `-o`
  // decides what that is.
  QProcess curl;
  testing::endWithTestProcess(curl);
  // curl gives up after 10 s, before the 15 s wait below runs out, so a server that never answers
  // shows as a curl exit code rather than as a hung process.
  curl.start(QStringLiteral("curl"), QStringList{"-s", "--http1.1", "--max-time", "10"} + args);
  EXPECT_TRUE(curl.waitForStarted());
  // Spinning replaces waitForFinished(): the server answers from this thread's event loop, and a
  // blocking wait would keep it from ever seeing the request.
  EXPECT_TRUE(testing::spinUntil([&] { return curl.state() == QProcess::NotRunning; }, 15000));
  if (exitCode) *exitCode = curl.exitCode();
  return curl.readAllStandardOutput();
}

// Runs curl with `-i`, which puts the response head before the body on stdout, and takes the two
// apart. Options in `extra` go before the address, so a test can add a Range header or change the
// method.
Reply fetch(const QUrl& url, const QStringList& extra = {}) {
  Reply r;
  const QByteArray out =
      runCurl(QStringList{"-i"} + extra + QStringList{url.toString()}, &r.exitCode);
  // The first blank line ends the head. A body may hold the same four bytes later on and still
  // stays whole.
  const qsizetype split = out.indexOf("\r\n\r\n");
  if (split < 0) return r;
  const QList<QByteArray> lines = out.left(split).split('\n');
  // "HTTP/1.1 206 Partial Content" split at spaces has "206" at index 1. value() gives an empty
  // array for a missing part, which reads as status 0.
  r.status = lines.value(0).split(' ').value(1).toInt();
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const qsizetype colon = lines[i].indexOf(':');
    if (colon > 0)
      r.headers.insert(lines[i].left(colon).toLower(), lines[i].mid(colon + 1).trimmed());
  }
  r.body = out.mid(split + 4);
  return r;
}

// Bytes that tell their position: i * 7 alone would repeat every 256 bytes, and i / 251 shifts
// that cycle. Index 0 gives 0, while index 256 gives 1792 + 1 = 1793, whose low byte is 1, so a
// body cut 256 bytes off its place fails the comparison.
QByteArray pattern(qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) bytes[i] = char((i * 7 + i / 251) & 0xff);
  return bytes;
}

class LocalMediaServerTest : public ::testing::Test {
 protected:
  // The application must exist before a test starts a server or a process, since both depend on
  // its event loop.
  void SetUp() override { app(); }
};

// One server answers a plain request and then every range of the table, each checked against the
// same 1000 bytes.
TEST_F(LocalMediaServerTest, ServesWholeFileAndRangesAsHttpSays) {
  const QByteArray file = pattern(1000);
  auto media = openLocalMedia(file, QStringLiteral("video/mp4"));
  ASSERT_TRUE(media);
  EXPECT_TRUE(media->server->isListening());
  EXPECT_EQ(media->url.host(), "127.0.0.1");

  const Reply whole = fetch(media->url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.value("content-length"), "1000");
  EXPECT_EQ(whole.headers.value("content-type"), "video/mp4");
  EXPECT_EQ(whole.headers.value("cache-control"), "no-store");
  EXPECT_EQ(whole.headers.value("accept-ranges"), "bytes");
  EXPECT_FALSE(whole.headers.contains("content-range"));
  EXPECT_EQ(whole.body, file);

  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    // The pair 0, -1 makes the expected length -1 - 0 + 1 = 0, so the comparison below asks for an
    // empty body without a special case.
    qint64 start, end;  // inclusive; end < start for no body
  };
  // Satisfiable ranges are clamped to the file: the last 200 bytes start at 1000 - 200 = 800, a
  // suffix of 2000 becomes the whole file, and an end of 5000 becomes 999. Everything else is 416
  // and names the full size: a start past the end, a reversed range, an empty suffix, several
  // ranges, a stray space, another unit, and a number too large for 64 bits.
  const Case cases[] = {
      {"bytes=0-499", 206, "bytes 0-499/1000", 0, 499},
      {"bytes=500-", 206, "bytes 500-999/1000", 500, 999},
      {"bytes=-200", 206, "bytes 800-999/1000", 800, 999},
      {"bytes=-2000", 206, "bytes 0-999/1000", 0, 999},
      {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 999},
      {"bytes=999-999", 206, "bytes 999-999/1000", 999, 999},
      {"bytes=1000-", 416, "bytes */1000", 0, -1},
      {"bytes=5-3", 416, "bytes */1000", 0, -1},
      {"bytes=-0", 416, "bytes */1000", 0, -1},
      {"bytes=-", 416, "bytes */1000", 0, -1},
      {"bytes=0-1,5-6", 416, "bytes */1000", 0, -1},
      {"bytes= 0-1", 416, "bytes */1000", 0, -1},
      {"items=0-1", 416, "bytes */1000", 0, -1},
      {"bytes=99999999999999999999-", 416, "bytes */1000", 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const Reply r = fetch(media->url, {"-H", QStringLiteral("Range: %1").arg(c.range)});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.value("content-range"), c.contentRange);
    EXPECT_EQ(r.body, file.mid(c.start, c.end - c.start + 1));
    if (c.status == 206) {
      EXPECT_EQ(r.headers.value("content-length").toLongLong(), c.end - c.start + 1);
    }
  }
}

// A HEAD request, which `-I` makes curl send, has to announce the same length and range as GET
// would, with nothing after the head. Both ends of a range count, so 0-0 is one byte.
TEST_F(LocalMediaServerTest, HeadGivesLengthWithoutBody) {
  auto media = openLocalMedia(pattern(1000), QString());
  ASSERT_TRUE(media);
  const Reply range = fetch(media->url, {"-I", "-H", "Range: bytes=0-0"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.headers.value("content-length"), "1");
  EXPECT_EQ(range.headers.value("content-range"), "bytes 0-0/1000");
  EXPECT_TRUE(range.body.isEmpty());
  const Reply whole = fetch(media->url, {"-I"});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.value("content-length"), "1000");
  EXPECT_TRUE(whole.body.isEmpty());
}

// Only an exact path match with GET or HEAD is served. Other methods on the right path get the
// same 404 as a wrong path, so the answer does not show that the path exists.
TEST_F(LocalMediaServerTest, AnythingButTheOnePathIsNotFound) {
  auto media = openLocalMedia(pattern(1000), QStringLiteral("audio/mpeg"));
  ASSERT_TRUE(media);
  QUrl root = media->url;
  root.setPath(QStringLiteral("/"));
  QUrl sibling = media->url;
  // The type audio/mpeg gives a path ending in "mp3"; exchanging those three letters keeps the
  // random name and changes only the extension.
  sibling.setPath(media->url.path().chopped(3) + QStringLiteral("mp4"));
  QUrl prefix = media->url;
  prefix.setPath(media->url.path() + QStringLiteral("/x"));
  for (const QUrl& url : {root, sibling, prefix}) {
    SCOPED_TRACE(url.path().toStdString());
    const Reply r = fetch(url);
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.body.isEmpty());
  }
  const Reply post = fetch(media->url, {"-X", "POST", "--data", "x"});
  EXPECT_EQ(post.status, 404);
  const Reply put = fetch(media->url, {"-X", "PUT", "--data", "x"});
  EXPECT_EQ(put.status, 404);

  // The query is no part of the path comparison, so the same item is served with it.
  QUrl withQuery = media->url;
  withQuery.setQuery(QStringLiteral("t=1"));
  const Reply served = fetch(withQuery);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body.size(), 1000);
}

// An empty file is still a valid item: the plain request succeeds with length 0. No byte position
// exists in it, though, so even `bytes=0-` cannot be satisfied.
TEST_F(LocalMediaServerTest, EmptyFile) {
  auto media = openLocalMedia(QByteArray(), QStringLiteral("audio/wav"));
  ASSERT_TRUE(media);
  const Reply whole = fetch(media->url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.value("content-length"), "0");
  EXPECT_TRUE(whole.body.isEmpty());
  const Reply range = fetch(media->url, {"-H", "Range: bytes=0-"});
  EXPECT_EQ(range.status, 416);
  EXPECT_EQ(range.headers.value("content-range"), "bytes */0");
}

// The type is compared exactly, case included: "Audio/MPEG" and the unlisted "audio/ogg" both fall
// back to mp4, as an absent type does.
TEST_F(LocalMediaServerTest, TypeAndUnguessablePathFollowTheMimeType) {
  struct Case {
    const char* mime;  // nullptr: absent
    const char* extension;
    const char* contentType;
  };
  const Case cases[] = {
      {"audio/mpeg", "mp3", "audio/mpeg"}, {"audio/wav", "wav", "audio/wav"},
      {"audio/mp4", "m4a", "audio/mp4"},   {"audio/ogg", "mp4", "video/mp4"},
      {"Audio/MPEG", "mp4", "video/mp4"},  {nullptr, "mp4", "video/mp4"},
  };
  QSet<QString> paths;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime ? c.mime : "(none)");
    auto media = openLocalMedia(pattern(10), c.mime ? QString::fromLatin1(c.mime) : QString());
    ASSERT_TRUE(media);
    // The name is 32 lower-case hex digits, and the anchors refuse anything before or after it.
    const QRegularExpression form(QStringLiteral("^/[0-9a-f]{32}\\.%1$").arg(c.extension));
    EXPECT_TRUE(form.match(media->url.path()).hasMatch()) << media->url.path().toStdString();
    EXPECT_EQ(media->url.scheme(), "http");
    EXPECT_EQ(fetch(media->url).headers.value("content-type"), c.contentType);
    paths.insert(media->url.path());
  }
  // Three of the cases share the extension mp4, so the set reaches its full size only if their hex
  // names differ too.
  EXPECT_EQ(paths.size(), std::size(cases));  // a fresh random path per server
}

TEST_F(LocalMediaServerTest, LargeFileOverOneKeptConnectionAndInParallel) {
  // 3 MiB + 17 is 3145745 bytes, so the last piece sent is not a round block. From offset 1000000
  // on, 2145745 bytes remain.
  const QByteArray file = pattern(3 * 1024 * 1024 + 17);
  auto media = openLocalMedia(file, QStringLiteral("video/mp4"));
  ASSERT_TRUE(media);
  // Two requests in one curl run share one connection.
  int exitCode = -1;
  // curl prints the `-w` line once per transfer. num_connects is 1 for the first and 0 for the
  // second, which proves that the connection was kept and reused. Each address needs its own `-o`,
  // or the second body would mix with these figures.
  const QByteArray out = runCurl(
      {"-w", "%{http_code} %{size_download} %{num_connects}\\n", "-o", "/dev/null", "-o",
       "/dev/null", "-H", "Range: bytes=1000000-", media->url.toString(), media->url.toString()},
      &exitCode);
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(out, QByteArray("206 " + QByteArray::number(file.size() - 1000000) + " 1\n206 " +
                            QByteArray::number(file.size() - 1000000) + " 0\n"));
  // Several clients at once, as players fetch ranges in parallel.
  QList<QProcess*> clients;
  for (int i = 0; i < 3; ++i) {
    auto* curl = new QProcess;
    testing::endWithTestProcess(*curl);
    curl->start(QStringLiteral("curl"), {"-s", "--max-time", "10", media->url.toString()});
    clients.append(curl);
  }
  // All three downloads progress only while this loop spins, so the server has to serve them in
  // turns on one thread.
  EXPECT_TRUE(testing::spinUntil(
      [&] {
        return std::all_of(clients.begin(), clients.end(),
                           [](QProcess* p) { return p->state() == QProcess::NotRunning; });
      },
      15000));
  for (QProcess* curl : clients) {
    EXPECT_EQ(curl->readAllStandardOutput(), file);
    delete curl;
  }
}

TEST_F(LocalMediaServerTest, CloseStopsListeningAndDropsOpenConnections) {
  // At 1 MiB per second, 64 MiB would take about a minute, so the download cannot have ended by
  // itself when the server closes.
  const QByteArray file = pattern(64 * 1024 * 1024);
  auto media = openLocalMedia(file, QStringLiteral("video/mp4"));
  ASSERT_TRUE(media);
  // A slow download is still running when the viewer closes.
  QProcess slow;
  testing::endWithTestProcess(slow);
  slow.start(QStringLiteral("curl"), {"-s", "--limit-rate", "1M", "--max-time", "20", "-o",
                                      "/dev/null", media->url.toString()});
  ASSERT_TRUE(slow.waitForStarted());
  // The loop has to run here for the server to accept the connection and begin sending.
  testing::spinFor(400);
  ASSERT_EQ(slow.state(), QProcess::Running);
  media->server->close();
  EXPECT_FALSE(media->server->isListening());
  // The 10 s limit stays below curl's own 20 s, so an end seen here comes from the dropped
  // connection and not from curl's timeout.
  EXPECT_TRUE(testing::spinUntil([&] { return slow.state() == QProcess::NotRunning; }, 10000));
  EXPECT_NE(slow.exitCode(), 0);

  int exitCode = 0;
  runCurl({"-o", "/dev/null", media->url.toString()}, &exitCode);
  EXPECT_EQ(exitCode, 7);  // could not connect
}

TEST_F(LocalMediaServerTest, DestroyingTheServerClosesIt) {
  auto media = openLocalMedia(pattern(10), QString());
  ASSERT_TRUE(media);
  // The address is copied first, because reset() destroys the object that holds it.
  const QUrl url = media->url;
  media.reset();
  int exitCode = 0;
  runCurl({"-o", "/dev/null", url.toString()}, &exitCode);
  EXPECT_EQ(exitCode, 7);
}

}  // namespace
}  // namespace kiv::media
