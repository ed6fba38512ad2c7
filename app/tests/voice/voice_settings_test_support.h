#pragma once

// Shared by the voice settings tests: a restored session on the scripted fake
// worker, a scripted host end of "kiv/voice", and a scripted device list.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <QCheckBox>
#include <QComboBox>

#include "account_test_support.h"
#include "kiv/embedding/messenger.h"
#include "kiv/embedding/method_channel.h"
#include "settings/windows_desktop.h"
#include "voice/voice_bindings.h"
#include "voice/voice_settings_dialog.h"

namespace kiv::test {

using embedding::Value;
using embedding::ValueList;

// The host's voice channel: what was called, and scripted answers. A method
// without a script answers no value.
struct VoiceHost {
  using Script = std::function<void(const Value& argument, embedding::MethodResult& result)>;
  embedding::MessengerLink link;
  embedding::MethodChannel voice{link.hostEnd(), "kiv/voice"};
  std::vector<std::pair<std::string, Value>> calls;
  std::map<std::string, Script> scripts;
  // The keys "held" now, answered to every captureVoiceBinding.
  std::vector<int> down;

  VoiceHost() {
    WindowsDesktop::install(&link.appEnd());
    voice.setMethodCallHandler(
        [this](const embedding::MethodCall& call, embedding::MethodResult result) {
          calls.emplace_back(call.method, call.argument);
          const auto it = scripts.find(call.method);
          if (it != scripts.end()) {
            it->second(call.argument, result);
          } else if (call.method == "captureVoiceBinding") {
            ValueList list;
            for (int code : down) list.push_back(Value(std::int32_t(code)));
            result.success(Value(list));
          } else {
            result.success();
          }
        });
  }
  ~VoiceHost() { WindowsDesktop::uninstall(); }

  void answer(const std::string& method, Value value) {
    scripts[method] = [value](const Value&, embedding::MethodResult& r) { r.success(value); };
  }
  void fail(const std::string& method) {
    scripts[method] = [](const Value&, embedding::MethodResult& r) { r.error("audio", "refused"); };
  }
  void missing(const std::string& method) {
    scripts[method] = [](const Value&, embedding::MethodResult& r) { r.notImplemented(); };
  }
  int count(const std::string& method) const {
    int n = 0;
    for (const auto& c : calls) n += c.first == method ? 1 : 0;
    return n;
  }
  std::vector<Value> argumentsOf(const std::string& method) const {
    std::vector<Value> out;
    for (const auto& c : calls)
      if (c.first == method) out.push_back(c.second);
    return out;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.first);
    return out;
  }
  // Waits until the picker has read the keys at least `more` more times.
  bool polled(int more = 2, int ms = 5000) {
    const int target = count("captureVoiceBinding") + more;
    return spinUntil([&] { return count("captureVoiceBinding") >= target; }, ms);
  }
};

// A session with its voice settings, and the voice host.
struct VoiceFixture {
  AccountFixture account{Json::array()};
  VoiceHost host;

  OrvoSession& session() { return *account.session; }
  void set(const QString& key, const QString& value) { session().setVoiceDevice(key, value); }
  QString get(const QString& key) const { return account.session->voiceDevices().value(key); }
  bool has(const QString& key) const { return account.session->voiceDevices().contains(key); }
};

// Replaces the media stack's device list for one test.
struct ScriptedDevices {
  QList<VoiceMediaDevice> list;
  bool fails = false;
  int enumerations = 0;
  std::vector<VoiceMediaDevice> madeDefault;
  VoiceMediaStack saved = VoiceMediaStack::instance();

  ScriptedDevices() {
    VoiceMediaStack::instance().enumerate = [this]() -> QCoro::Task<QList<VoiceMediaDevice>> {
      ++enumerations;
      if (fails) throw std::runtime_error("enumeration failed");
      co_return list;
    };
    VoiceMediaStack::instance().useAsDefault = [this](VoiceMediaDevice d) -> QCoro::Task<> {
      madeDefault.push_back(d);
      co_return;
    };
  }
  ~ScriptedDevices() { VoiceMediaStack::instance() = saved; }
};

// The picker open over parent, once it shows.
inline VoiceBindingPicker* picker(QWidget* parent) { return prompt<VoiceBindingPicker>(parent); }

// Presses one key (with modifiers held first) on an open picker through the
// scripted host: released, then the keys down, until it captures.
inline bool press(VoiceHost& host, VoiceBindingPicker* p, std::vector<int> keys) {
  host.down.clear();
  if (!host.polled()) return false;
  host.down = std::move(keys);
  return spinUntil([&] { return p->captured(); }, 5000);
}

}  // namespace kiv::test
