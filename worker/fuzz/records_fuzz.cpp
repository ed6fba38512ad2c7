// Event JSON from peers into message records and the event readers.
#include "messages/records.hpp"
#include "servers/channel_ids.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Nothing is caught here: the readers must cope with any JSON value, an array or a number as well
// as an object, and an exception from one ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::worker;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = kiv::json_util::try_parse_json(text);
  if (!parsed) {
    return 0;
  }
  const json& event = *parsed;
  const std::string own = "@anna:localhost";
  const kiv::matrix::client::TimelineEvent timeline{event, kiv::matrix::client::Arrival::decrypted,
                                                    std::nullopt};
  // "" stands for no room type. Three types, each with and without a channel, make six
  // history_record calls per input.
  for (const char* type : {"", kGroupRoomType, kServerRoomType}) {
    const RecordContext context{"!r:localhost",
                                *type ? std::optional<std::string>(type) : std::nullopt,
                                std::string("t-abcdefghij0123456789"), own};
    (void)history_record(context, timeline);
    RecordContext general = context;
    general.channel.reset();
    (void)history_record(general, timeline);
  }
  (void)history_clear_marker(timeline);
  (void)counts_as_incoming(event, own, true);
  (void)counts_as_incoming(event, own, false);
  (void)mentions_you(event, own);
  (void)redaction_target(event);
  (void)attachment_message_record(event);
  // Only "content" is known to exist here; the keys looked up under it may be missing or hold any
  // type.
  if (event.is_object() && event.contains("content")) {
    (void)gif_record(path(event, {"content", "app.kiv.klipy_gif"}));
    (void)album_ref(path(event, {"content", "app.kiv.album"}));
  }
  // A bare JSON string is taken as message text; get_ref throws on any other type, hence the
  // check.
  if (event.is_string()) {
    (void)body_mentions_user(event.get_ref<const std::string&>(), own);
  }
  return 0;
}
