/*
 * Feeds fixed inputs to text helpers and compares exact results: the key and count read from a
 * notification payload, the cut preview, the accepted ids and the escaped autostart command. Cases
 * share no state, so a changed limit or wording breaks just its own expectations.
 */
#include <gtest/gtest.h>

#include "autostart.h"
#include "notification_text.h"

using namespace kiv::host;

TEST(NotificationText, KeyAndCountOfAPayload) {
  struct Case {
    std::string payload;
    std::string key;
    int count;
  };
  // The key ends at the first line feed and the count follows the second. The count must be one to
  // three digits and above zero: 007 gives 7, while 0, 1234 and 1a fall back to 1.
  const std::vector<Case> cases = {
      {"!r:kiv.local/ch\n$e\n3", "!r:kiv.local/ch", 3},
      {"!r:kiv.local", "!r:kiv.local", 1},  // no line feed
      {"!r\n$e", "!r", 1},                  // one line feed only
      {"!r\n$e\n0", "!r", 1},
      {"!r\n$e\n1234", "!r", 1},
      {"!r\n$e\n1a", "!r", 1},
      {"!r\n$e\n007", "!r", 7},
      {"!r\n$e\n999", "!r", 999},
      {"!r\n$e\n", "!r", 1},
      {"!r\n$e\n-5", "!r", 1},
      {"\n$e\n2", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(balloonKey(c.payload), c.key);
    EXPECT_EQ(payloadMessageCount(c.payload), c.count);
  }
  EXPECT_EQ(countText(1), "Новое сообщение");
  EXPECT_EQ(countText(2), "Новые сообщения: 2");
}

TEST(NotificationText, PreviewIsCutWithoutSplittingACharacter) {
  EXPECT_EQ(previewText("Привет"), "Привет");
  // 254 units and then a character of two units: the pair is not split.
  const QString cut = previewText(std::string(254, 'a') + "\xF0\x9F\x98\x80" + "tail");
  EXPECT_EQ(cut, QString(254, 'a'));
  // 253 units plus the pair make exactly 255, the limit, so the pair stays.
  const QString whole = previewText(std::string(253, 'a') + "\xF0\x9F\x98\x80" + "tail");
  EXPECT_EQ(whole.size(), 255);
  EXPECT_TRUE(whole.endsWith(QString::fromUtf8("\xF0\x9F\x98\x80")));
  std::string cyrillic;
  // The limit counts UTF-16 units, not bytes: 300 letters are 600 bytes but 300 units.
  for (int i = 0; i < 300; ++i) cyrillic += "ж";
  EXPECT_EQ(previewText(cyrillic).size(), 255);
}

TEST(NotificationText, CallAndGifIds) {
  EXPECT_TRUE(isValidCallId("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(isValidCallId("0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_FALSE(isValidCallId("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(isValidCallId("0123456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(isValidCallId("0123456789abcdef0123456789abcdeg"));
  EXPECT_TRUE(isValidGifId(""));
  EXPECT_TRUE(isValidGifId("Abc-09_z"));
  for (const char* bad : {"a/b", "a b", "a.b", "ж", "a?b", "a%2F"})
    EXPECT_FALSE(isValidGifId(bad)) << bad;
}

TEST(AutostartEntry, ExecLineIsEscaped) {
  using kiv::host::platform::autostartExecLine;
  struct Case {
    const char* path;
    const char* exec;
  };
  // Escaping happens twice: a quote gains a backslash for the quoted argument, then that backslash
  // is doubled for the desktop entry's string. A single backslash thus becomes four. A percent
  // sign is doubled because it starts a field code.
  const std::vector<Case> cases = {
      {"/usr/bin/kiv_orvo", R"("/usr/bin/kiv_orvo" --background)"},
      {"/opt/My Apps/kiv_orvo", R"("/opt/My Apps/kiv_orvo" --background)"},
      {"/opt/a\"b/kiv_orvo", R"("/opt/a\\"b/kiv_orvo" --background)"},
      {"/opt/$HOME`x`/kiv_orvo", R"("/opt/\\$HOME\\`x\\`/kiv_orvo" --background)"},
      {"/opt/back\\slash/kiv_orvo", R"("/opt/back\\\\slash/kiv_orvo" --background)"},
      {"/opt/100%/kiv_orvo", R"("/opt/100%%/kiv_orvo" --background)"},
      {"/opt/Программы/kiv_orvo", R"("/opt/Программы/kiv_orvo" --background)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(autostartExecLine(QString::fromUtf8(c.path)), QString::fromUtf8(c.exec));
}
