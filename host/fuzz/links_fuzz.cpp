// A link or argument from outside as the host and the app read it: the
// program arguments and the link a second instance hands over, a
// notification's payload, call and GIF ids, and the profile and invitation
// links of the sign-in gate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_entry.h"
#include "host_settings.h"
#include "notification_text.h"
#include "shell/sign_in_links.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::host;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool utf8 = isValidUtf8(text);
  const std::vector<std::string> arguments = {utf8 ? text : std::string(), "--background"};
  for (std::size_t n = 1; n <= arguments.size(); ++n) {
    const std::vector<std::string> first(arguments.begin(), arguments.begin() + n);
    (void)isBackgroundStart(first);
    if (const auto link = handOverLink(first)) {
      if (link->size() > static_cast<std::size_t>(kMaxLinkBytes) ||
          link->rfind("kivchat://", 0) != 0)
        std::abort();
    }
  }
  (void)balloonKey(text);
  (void)countText(payloadMessageCount(text));
  (void)previewText(text);
  (void)isValidCallId(text);
  (void)isValidGifId(text);
  if (!utf8) return 0;
  const QString link = QString::fromStdString(text);
  if (const auto login = kiv::profileLogin(link)) {
    if (login->isEmpty() || *login != login->toLower()) std::abort();
  }
  (void)kiv::registrationCode(link);
  return 0;
}
