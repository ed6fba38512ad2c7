/*
 * Answers preview requests by decoding the first frame of a video on a detached thread. The
 * handler checks the input and takes a decode slot, and the thread decodes, gives the slot back
 * and answers. Channel, handler and threads share one State, whose mutex guards the slot count and
 * the flag that says the channel still exists.
 */
#include "media_preview.h"

#include <thread>

#include "video_frame.h"

namespace kiv::host {

using embedding::Bytes;
using embedding::MethodCall;
using embedding::MethodResult;
using embedding::Value;
using embedding::ValueMap;

namespace {

// Owns a copy of the input and a share of the state, so a decode can outlive both the call and the
// channel.
struct DecodeJob {
  std::shared_ptr<MediaPreviewChannel::State> state;
  Bytes bytes;
  MethodResult result;
};

void runPreviewDecode(std::unique_ptr<DecodeJob> job) {
  Value value;
  try {
    // Decoding runs without the lock, so the other decode and new calls need not wait for it.
    value = decodePreviewValue(job->bytes.data(), job->bytes.size());
  } catch (...) {
    // An exception leaving a detached thread would end the process, so a failed decode becomes a
    // null answer.
    value = Value();
  }
  // The lock is held until the answer is given, so the destructor cannot clear alive between the
  // test and the call.
  std::lock_guard<std::mutex> lock(job->state->mutex);
  --job->state->busy;
  // Once the channel is gone the call stays unanswered; the link drops it.
  if (job->state->alive) job->result.success(value);
}

void handleMediaPreviewCall(const std::shared_ptr<MediaPreviewChannel::State>& state,
                            const MethodCall& call, MethodResult result) {
  if (call.method != "frame") {
    result.notImplemented();
    return;
  }
  const auto* bytes = call.argument.getIf<Bytes>();
  if (bytes == nullptr || bytes->empty() || bytes->size() > kMaxPreviewInput) {
    result.success();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // A call beyond the limit is answered without a value at once, not queued.
    if (state->busy >= kMaxPreviewDecodes) {
      result.success();
      return;
    }
    ++state->busy;
  }
  std::unique_ptr<DecodeJob> job;
  try {
    job.reset(new DecodeJob{state, *bytes, std::move(result)});
    std::thread(runPreviewDecode, std::move(job)).detach();
  } catch (...) {
    // The slot was taken before the thread started; without giving it back, two failed starts
    // would block every later preview.
    std::lock_guard<std::mutex> lock(state->mutex);
    --state->busy;
    if (job && state->alive) job->result.success();
  }
}

}  // namespace

Value decodePreviewValue(const std::uint8_t* data, std::size_t size) {
  std::optional<platform::PreviewFrame> frame = platform::decodeFirstVideoFrame(data, size);
  if (!frame) return Value();
  ValueMap map;
  map.emplace(Value("width"), Value(frame->width));
  map.emplace(Value("height"), Value(frame->height));
  map.emplace(Value("durationMs"), Value(std::int64_t{frame->durationMs}));
  map.emplace(Value("rgba"), Value(std::move(frame->rgba)));
  return Value(std::move(map));
}

MediaPreviewChannel::MediaPreviewChannel(embedding::Messenger& messenger)
    : state_(std::make_shared<State>()), channel_(messenger, kMediaPreviewChannel) {
  // The handler captures the shared state and not this.
  channel_.setMethodCallHandler([state = state_](const MethodCall& call, MethodResult result) {
    handleMediaPreviewCall(state, call, std::move(result));
  });
}

MediaPreviewChannel::~MediaPreviewChannel() {
  // Waits for an answer being given; decodes that finish later find alive false and drop their
  // result.
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->alive = false;
  channel_.setMethodCallHandler({});
}

int MediaPreviewChannel::busy() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->busy;
}

}  // namespace kiv::host
