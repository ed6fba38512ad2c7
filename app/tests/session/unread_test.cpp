#include "session_test_support.h"

using namespace kiv;
using namespace kiv::test;

namespace {

Room roomOf(const std::string& json) { return Room(J(json)); }

// The tracker on a state of its own, without a worker.
struct Rig {
  WorkerTransport transport;
  int announced = 0;
  std::vector<int> reported;
  ChatState state{transport,
                  {[] { return false; }, [this] { ++announced; }, [](const DisplaySettings&) {},
                   [] { return std::optional<QSet<QString>>(); }}};
  ChatOrganizer organizer{
      transport,
      state,
      {[] { return false; }, [this] { ++announced; }, [](const QString&, const QString&) {},
       [](const Room& r) { return r.name; }}};
  UnreadTracker unread{transport,
                       state,
                       organizer,
                       {[] { return false; }, [this] { ++announced; }, [] { return kNow; }}};
  Rig() {
    unread.setDesktopHooks({[this](int n) { reported.push_back(n); }, [](const QString&) {},
                            [](const QString&, const QString&) {}});
  }
};

const Room kServer =
    roomOf(R"({"id":"!s:kiv","name":"С","encrypted":true,"membership":"join","server":true})");
const Room kDm =
    roomOf(R"({"id":"!dm:kiv","name":"Б","encrypted":true,"membership":"join","peer":"@b:kiv"})");
const Room kGroup =
    roomOf(R"({"id":"!g:kiv","name":"Г","encrypted":true,"membership":"join","group":true})");

}  // namespace

// A count under the bare server id belongs to "general"; the server sums all.
TEST(UnreadTracker, ServerSumsAndMarks) {
  Rig rig;
  rig.state.storedMapForChange("unread") =
      J(R"({"!s:kiv":2,"!s:kiv/general":3,"!s:kiv/news":4,"!dm:kiv":1})");
  rig.state.storedMapForChange("mentions") = J(R"({"!s:kiv/news":1,"!dm:kiv":2,"!g:kiv":1})");
  struct Sum {
    const char* name;
    int value;
    int expected;
  };
  const Sum sums[] = {
      {"server", rig.unread.unread(kServer), 9},
      {"general view", rig.unread.unread(kServer.withChannel("general")), 5},
      {"news view", rig.unread.unread(kServer.withChannel("news")), 4},
      {"general channel", rig.unread.channelUnread(kServer, "general"), 5},
      {"news channel", rig.unread.channelUnread(kServer, "news"), 4},
      {"news mentions", rig.unread.channelMentions(kServer, "news"), 1},
      {"total", rig.unread.unreadTotal(), 10},
  };
  for (const auto& s : sums) EXPECT_EQ(s.value, s.expected) << s.name;

  // A chat with mentions but no unread count loses them silently.
  rig.unread.markRead(kGroup);
  EXPECT_FALSE(rig.state.storedMap("mentions").contains("!g:kiv"));
  EXPECT_TRUE(rig.reported.empty());
  EXPECT_EQ(rig.announced, 0);

  // Twice the same mention lowers the count once; at a count of one all
  // mention state of the chat goes.
  rig.state.storedMapForChange("firstMention")["!dm:kiv"] = 5;
  rig.unread.markMentionRead(kDm, "$m");
  rig.unread.markMentionRead(kDm, "$m");
  EXPECT_EQ(rig.state.storedMap("mentions")["!dm:kiv"], 1);
  EXPECT_TRUE(rig.unread.isMentionRead(kDm, "$m"));
  rig.unread.markMentionRead(kDm, "$n");
  EXPECT_FALSE(rig.state.storedMap("mentions").contains("!dm:kiv"));
  EXPECT_FALSE(rig.state.storedMap("readMentions").contains("!dm:kiv"));
  EXPECT_FALSE(rig.unread.firstMention(kDm));
  EXPECT_EQ(rig.announced, 2);

  rig.unread.markServerRead(kServer);
  EXPECT_EQ(rig.state.storedMap("unread").dump(), R"({"!dm:kiv":1})");
  EXPECT_TRUE(rig.state.storedMap("mentions").empty());
  EXPECT_EQ(rig.reported, std::vector<int>{1});
  EXPECT_EQ(rig.announced, 3);
}

// The payload names the room key, the event (or nothing) and the count.
TEST(UnreadTracker, IncomingItemsAndTheirPayloads) {
  struct Case {
    const char* item;
    const char* payload;  // null: no candidate
    const char* key;
  };
  const Case cases[] = {
      {R"({"room":"!g:kiv","count":3})", "!g:kiv\n\n3", "!g:kiv"},
      {R"({"room":"!g:kiv","count":1,"event":"$e"})", "!g:kiv\n$e\n1", "!g:kiv"},
      {R"({"room":"!s:kiv","channel":"news","count":2,"event":"$n"})", "!s:kiv/news\n$n\n2",
       "!s:kiv/news"},
      {R"({"room":"!s:kiv","count":1})", "!s:kiv\n\n1", "!s:kiv/general"},
      {R"({"room":"!x:kiv","count":1})", "!x:kiv\n\n1", "!x:kiv"},
      {R"({"room":"!g:kiv","count":0})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Rig rig;
    QHash<QString, Room> byId{{kServer.id, kServer}, {kGroup.id, kGroup}};
    std::optional<UnreadTracker::Candidate> candidate;
    rig.unread.applyIncoming(J(c.item), byId, candidate);
    if (!c.payload) {
      EXPECT_FALSE(candidate) << c.item;
      EXPECT_TRUE(rig.state.storedMap("unread").empty()) << c.item;
      continue;
    }
    ASSERT_TRUE(candidate) << c.item;
    EXPECT_EQ(candidate->payload.toStdString(), c.payload);
    EXPECT_TRUE(rig.state.storedMap("unread").contains(c.key)) << c.item;
  }
}
