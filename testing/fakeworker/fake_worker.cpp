// Scripted worker for tests of the app's session client.
//
// Environment:
//   KIV_FAKE_SCRIPT  a JSON file: {"rules": [rule, ...], "ignoreEndOfInput": bool}
//   KIV_FAKE_RECORD  a file that gets "#start" at each start and every request
//                    line exactly as read, one per line
//   KIV_FAKE_SLOW_MS waits this long before recording each line and again
//                    before answering it, as a worker on a busy machine does;
//                    a test that holds only on a fast machine fails with it
//
// A rule: {"op": name, "start": n (only in the n-th run, 1-based), "times": n
// (at most n uses per run), "match": {key: value, ...}, "actions": [...]}.
// The first rule that fits a request runs its actions in order:
//   {"answer": v}       {"id", "value": v}
//   {"answerNoValue": 1} {"id"} without "value"
//   {"answerId": n, "answer": v}  an answer under another id
//   {"answerPrevious": v}  an answer under the id of the request of the same
//                       op before this one (a late answer)
//   {"error": code}     {"id", "error": code}
//   {"progress": [sent, total]}
//   {"raw": text}       the text as one line; {"rawHex": "ff0a"} exact bytes
//   {"sleepMs": n}
//   {"exit": code}      exits at once
//   {"silent": 1}       no answer at all
//   {"store": 1}        chatState: keeps "state" when given and answers null,
//                       else answers what was kept (null at first)
// A request no rule fits gets {"error": "unavailable"}. Cancel lines are
// recorded and never answered, unless a rule for "cancelAttachment" holds
// {"targetError": code}: then the cancelled request is answered {"id":
// target, "error": code}, as the worker ends a cancelled transfer. The end of input ends the
// program with 0 unless "ignoreEndOfInput" is set (then it waits to be killed).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/json.hpp"

using json = nlohmann::json;

namespace {

// Scripts and request lines through the shared reader, nesting unlimited.
std::optional<json> read(const std::string& text) {
  return kiv::json_util::try_parse_json(text, {.max_depth = kiv::json_util::kNoDepthLimit});
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void writeLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

int countStarts(const std::string& recordPath) {
  std::ifstream in(recordPath);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line == "#start") ++n;
  }
  return n;
}

}  // namespace

int main() {
  json script = json::object();
  if (auto path = env("KIV_FAKE_SCRIPT"); !path.empty()) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    script = read(text.str()).value_or(json::object());
    if (!script.is_object()) script = json::object();
  }
  const std::string recordPath = env("KIV_FAKE_RECORD");
  int run = 1;
  std::ofstream record;
  if (!recordPath.empty()) {
    run = countStarts(recordPath) + 1;
    record.open(recordPath, std::ios::app | std::ios::binary);
    record << "#start\n" << std::flush;
  }
  json rules = script.value("rules", json::array());
  std::vector<int> used(rules.size(), 0);
  json stored = nullptr;
  std::map<std::string, json> lastIds;
  json previousId = nullptr;

  const int slowMs = std::atoi(env("KIV_FAKE_SLOW_MS").c_str());
  std::string line;
  while (std::getline(std::cin, line)) {
    if (slowMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
    if (record.is_open()) record << line << "\n" << std::flush;
    if (slowMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
    json request = read(line).value_or(nullptr);
    if (request.is_object() && request.value("op", "") == "cancelAttachment" &&
        request.contains("target")) {
      for (const json& rule : rules) {
        if (rule.value("op", "") != "cancelAttachment") continue;
        for (const json& a : rule.value("actions", json::array()))
          if (a.contains("targetError"))
            writeLine(json{{"id", request["target"]}, {"error", a["targetError"]}}.dump());
        break;
      }
      continue;
    }
    if (!request.is_object() || !request.contains("id")) continue;
    const json id = request["id"];
    const std::string op = request.value("op", "");
    previousId = lastIds.count(op) ? lastIds[op] : json(nullptr);
    lastIds[op] = id;
    bool handled = false;
    for (std::size_t i = 0; i < rules.size() && !handled; ++i) {
      const json& rule = rules[i];
      if (rule.value("op", "") != op) continue;
      if (rule.contains("start") && rule["start"].get<int>() != run) continue;
      if (rule.contains("times") && used[i] >= rule["times"].get<int>()) continue;
      bool fits = true;
      const json match = rule.value("match", json::object());
      for (auto& [k, v] : match.items()) {
        if (!request.contains(k) || request[k] != v) fits = false;
      }
      if (!fits) continue;
      ++used[i];
      handled = true;
      for (const json& a : rule.value("actions", json::array())) {
        if (a.contains("sleepMs")) {
          std::this_thread::sleep_for(std::chrono::milliseconds(a["sleepMs"].get<int>()));
        } else if (a.contains("progress")) {
          writeLine(json{{"id", id},
                         {"progress", {{"sent", a["progress"][0]}, {"total", a["progress"][1]}}}}
                        .dump());
        } else if (a.contains("raw")) {
          writeLine(a["raw"].get<std::string>());
        } else if (a.contains("rawHex")) {
          std::string bytes = fromHex(a["rawHex"].get<std::string>());
          std::fwrite(bytes.data(), 1, bytes.size(), stdout);
          std::fflush(stdout);
        } else if (a.contains("exit")) {
          std::fflush(stdout);
          std::_Exit(a["exit"].get<int>());
        } else if (a.contains("silent")) {
        } else if (a.contains("store")) {
          if (request.contains("state")) {
            stored = request["state"];
            writeLine(json{{"id", id}, {"value", nullptr}}.dump());
          } else {
            writeLine(json{{"id", id}, {"value", stored}}.dump());
          }
        } else if (a.contains("answerId")) {
          writeLine(json{{"id", a["answerId"]}, {"value", a.value("answer", json())}}.dump());
        } else if (a.contains("answerPrevious")) {
          writeLine(json{{"id", previousId}, {"value", a["answerPrevious"]}}.dump());
        } else if (a.contains("answerNoValue")) {
          writeLine(json{{"id", id}}.dump());
        } else if (a.contains("error")) {
          writeLine(json{{"id", id}, {"error", a["error"]}}.dump());
        } else if (a.contains("answer")) {
          writeLine(json{{"id", id}, {"value", a["answer"]}}.dump());
        }
      }
    }
    if (!handled) writeLine(json{{"id", id}, {"error", "unavailable"}}.dump());
  }
  if (script.value("ignoreEndOfInput", false)) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}
