// The chat view's timeline with 10,000 loaded messages: first paint, an
// unchanged reload, scrolling, a jump to the oldest message, memory.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <malloc.h>
#include <unistd.h>

#include <QElapsedTimer>

#include "chat_test_support.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// Resident memory after returning freed pages to the system, so the figure
// is what the view holds rather than what earlier merges left free.
long rssKiB() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

const char* kWords[] = {"привет",  "как",      "дела",   "сегодня", "встреча", "в",
                        "семь",    "🎉",        "ок",     "проект",  "завтра",  "👍",
                        "отлично", "посмотри", "ссылку", "😂",       "кофе"};

Json messages(int count) {
  Json all = Json::array();
  unsigned seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int i = count; i >= 1; --i) {
    std::string body;
    const int words = 2 + static_cast<int>(next() % 40);
    for (int w = 0; w < words; ++w) body += std::string(w ? " " : "") + kWords[next() % 17];
    Json extra = Json::object();
    if (i % 7 == 0 && i > 10) extra["replyTo"] = "$" + std::to_string(i - 3);
    all.push_back(message("$" + std::to_string(i), i % 3 ? "@bob:kiv" : "@anna:kiv", body,
                          1'000'000 + i * 1000, extra));
    if (i % 5 == 0)
      all.push_back(message("$r" + std::to_string(i), "@bob:kiv", "🔥", 1'000'000 + i * 1000 + 1,
                            {{"reactionTo", "$" + std::to_string(i)}, {"reactionActive", true}}));
  }
  return all;
}

}  // namespace

int main() {
  app();
  const int kMessages = 10'000;
  const Json all = messages(kMessages);
  // Pages of 60 newest first; page k is read with token "p<k>".
  Json rules = Json::array();
  const int pages = static_cast<int>((all.size() + 59) / 60);
  for (int k = pages - 1; k >= 0; --k) {
    Json events = Json::array();
    for (size_t i = k * 60; i < std::min(all.size(), size_t(k * 60 + 60)); ++i)
      events.push_back(all[i]);
    Json next = k + 1 < pages ? Json("p" + std::to_string(k + 1)) : Json(nullptr);
    rules.push_back(
        historyRule(page(events, next), k == 0 ? std::string() : "p" + std::to_string(k)));
  }
  ChatFixture f(rules);
  const long before = rssKiB();

  QElapsedTimer timer;
  timer.start();
  auto* s = f.open(f.inputs(), {760, 900}, false);
  spinUntil([&] { return s->history().has_value() && !s->restoring(); }, 20000);
  f.timeline()->viewport()->repaint();
  const double firstPaint = timer.nsecsElapsed() / 1e6;

  // Every page loaded.
  while (s->olderToken()) {
    auto read = run(s->loadOlder(), 20000);
    if (!read->value || !*read->value) break;
  }
  const qsizetype loaded = s->history()->size();
  const long afterLoading = rssKiB();
  f.timeline()->viewport()->repaint();

  // An unchanged reload: the apply step after the worker's answer.
  double reload = 0;
  const int runs = 20;
  for (int i = 0; i < runs; ++i) {
    f.reload();
    reload += s->lastApplyNs() / 1e6;
  }
  reload /= runs;

  // One screen of scrolling towards older messages, in 30 frames.
  auto* t = f.timeline();
  const int frames = 30;
  const double step = t->viewport()->height() / double(frames);
  timer.restart();
  for (int i = 0; i < frames; ++i) {
    t->setOffset(t->offset() + step);
    t->viewport()->repaint();
  }
  const double perFrame = timer.nsecsElapsed() / 1e6 / frames;

  // A jump to the oldest loaded message.
  timer.restart();
  s->jumpTo(s->history()->back(), true);
  t->viewport()->repaint();
  const double jump = timer.nsecsElapsed() / 1e6;

  const double memory = (rssKiB() - before) / 1024.0;
  std::printf("messages loaded: %lld\n", static_cast<long long>(loaded));
  std::printf("open to first painted screen: %.2f ms (goal <= 50)\n", firstPaint);
  std::printf("unchanged reload applied: %.3f ms (goal <= 1)\n", reload);
  std::printf("scrolling: %.2f ms per frame (goal <= 8)\n", perFrame);
  std::printf("jump to the oldest loaded message: %.2f ms (goal <= 50)\n", jump);
  std::printf("view memory: %.1f MiB (goal <= 60; %.1f MiB once every page was merged)\n", memory,
              (afterLoading - before) / 1024.0);
  std::printf("%.2f ms per scrolled frame\n", perFrame);
  return 0;
}
