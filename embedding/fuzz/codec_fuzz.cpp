// libFuzzer target for the standard codec decoders: whatever the bytes, the
// decoders return a value or nothing, and a decoded value encodes back to a
// message that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kiv/embedding/standard_codec.h"

using namespace kiv::embedding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto value = StandardMessageCodec::decode(data, size)) {
    const Bytes again = StandardMessageCodec::encode(*value);
    auto round = StandardMessageCodec::decode(again);
    // NaN never equals itself, so compare the bytes of the second encoding.
    if (!round || StandardMessageCodec::encode(*round) != again) std::abort();
  }
  (void)StandardMethodCodec::decodeMethodCall(data, size);
  (void)StandardMethodCodec::decodeResponse(data, size);
  return 0;
}
