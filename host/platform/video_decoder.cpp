// The FFmpeg half of the video preview, built as its own module so that the
// host maps FFmpeg and its many libraries only once a preview is asked for.
#include "video_decoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "video_frame.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace kiv::host::platform {
namespace {

// Packets read before giving up on a first frame.
constexpr int kMaxPackets = 2048;
constexpr int kIoBufferBytes = 64 * 1024;

// A view of the caller's bytes, neither copied nor owned. pos stays within 0 to size: readMemory()
// moves it by no more than what is left and seekMemory() refuses anything outside.
struct MemoryFile {
  const std::uint8_t* data;
  std::int64_t size;
  std::int64_t pos = 0;
};

// Reads are cut at the end of the data: with 100000 bytes in all and pos at 65536, a request for
// 65536 returns 34464. The next one returns AVERROR_EOF, because FFmpeg does not take 0 as the
// end.
int readMemory(void* opaque, std::uint8_t* buf, int bufSize) {
  auto* f = static_cast<MemoryFile*>(opaque);
  const std::int64_t n = std::min<std::int64_t>(bufSize, f->size - f->pos);
  if (n <= 0) return AVERROR_EOF;
  std::memcpy(buf, f->data + f->pos, static_cast<std::size_t>(n));
  f->pos += n;
  return static_cast<int>(n);
}

std::int64_t seekMemory(void* opaque, std::int64_t offset, int whence) {
  auto* f = static_cast<MemoryFile*>(opaque);
  std::int64_t base = 0;
  // AVSEEK_FORCE is only a hint added to whence and must be masked off before the comparison.
  // AVSEEK_SIZE asks for the length and leaves the position alone.
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return f->size;
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = f->pos;
      break;
    case SEEK_END:
      base = f->size;
      break;
    default:
      return -1;
  }
  // Bounding the offset first keeps the addition below from overflowing. With size 1000 and pos
  // 900, an offset of 200 passes here, but the resulting 1100 is refused after the addition.
  if (offset > f->size || offset < -f->size) return -1;
  const std::int64_t pos = base + offset;
  if (pos < 0 || pos > f->size) return -1;
  f->pos = pos;
  return pos;
}

// FFmpeg polls this during input operations; 1 makes it give up with AVERROR_EXIT, which the read
// loop in decode() looks for.
int interruptAtDeadline(void* opaque) {
  const auto* deadline = static_cast<const std::chrono::steady_clock::time_point*>(opaque);
  return std::chrono::steady_clock::now() >= *deadline ? 1 : 0;
}

// The container's other files (data references) are never opened.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

bool allowedCodec(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_VP9:
    case AV_CODEC_ID_AV1:
    case AV_CODEC_ID_MJPEG:
      return true;
    default:
      return false;
  }
}

// The order of release matters: the format context may still use its I/O context while closing, so
// it goes first. Custom I/O is not freed with the format, hence the second step. The buffer is
// taken from io because FFmpeg may have replaced the one it was given.
struct Demuxer {
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  ~Demuxer() {
    if (format != nullptr) avformat_close_input(&format);
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
};

// The packet and frame may be null after construction, so decode() checks them before use. The
// FFmpeg free functions accept null, which lets any early return unwind a half-built decoder.
struct Decoder {
  AVCodecContext* codec = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  ~Decoder() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
  }
};

struct AvFree {
  void operator()(std::uint8_t* p) const { av_free(p); }
};

// Opens the bytes as MP4, picks the best video stream, feeds packets until one frame comes out and
// converts that frame to BGRA. out is written only after the last step has succeeded; each earlier
// return leaves it untouched and lets the local owners clean up.
bool decode(const std::uint8_t* data, std::size_t size, std::chrono::steady_clock::duration limit,
            KivVideoFrame& out) {
  if (data == nullptr || size == 0 || size > static_cast<std::size_t>(INT32_MAX)) return false;
  // Previews fail quietly; the decoder's own messages would only be noise.
  static std::once_flag quiet;
  // The log level is global to FFmpeg, so setting it once is enough.
  std::call_once(quiet, []() { av_log_set_level(AV_LOG_QUIET); });
  // One absolute deadline covers opening, reading and decoding. It and file are declared before
  // demuxer because the demuxer holds their addresses and must be destroyed first.
  auto deadline = std::chrono::steady_clock::now() + limit;
  MemoryFile file{data, static_cast<std::int64_t>(size)};

  Demuxer demuxer;
  // FFmpeg may free or replace this buffer, so it has to come from av_malloc.
  auto* ioBuffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
  if (ioBuffer == nullptr) return false;
  demuxer.io =
      avio_alloc_context(ioBuffer, kIoBufferBytes, 0, &file, readMemory, nullptr, seekMemory);
  if (demuxer.io == nullptr) {
    // No I/O context took the buffer over, so the Demuxer destructor would not free it.
    av_free(ioBuffer);
    return false;
  }
  demuxer.format = avformat_alloc_context();
  if (demuxer.format == nullptr) return false;
  demuxer.format->pb = demuxer.io;
  // Tells FFmpeg that pb is ours, so closing the input leaves it to the Demuxer destructor.
  demuxer.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  demuxer.format->interrupt_callback = {interruptAtDeadline, &deadline};
  demuxer.format->io_open = refuseOpen;
  // Only the MP4 family: no other demuxer is probed.
  const AVInputFormat* mp4 = av_find_input_format("mp4");
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2", 0);
  const int opened = avformat_open_input(&demuxer.format, nullptr, mp4, &options);
  // Opening leaves unused entries in the dictionary, which has to be freed whether it worked or
  // not.
  av_dict_free(&options);
  if (opened < 0) {
    demuxer.format = nullptr;  // freed by a failed open
    return false;
  }

  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(demuxer.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || codec == nullptr) return false;
  AVStream* stream = demuxer.format->streams[index];
  const AVCodecParameters* params = stream->codecpar;
  if (!allowedCodec(params->codec_id)) return false;
  // Some streams state their size only in the first frame; the decoder is
  // held to the same limit below and the frame checked again.
  const bool sizeStated = params->width != 0 || params->height != 0;
  if (sizeStated && !frameSizeAllowed(params->width, params->height)) return false;

  // Stays 0 when neither the container nor the stream states a duration.
  std::int64_t durationMs = 0;
  if (demuxer.format->duration > 0) {
    // The container counts in microseconds: 12500000 / 1000 gives 12500 ms.
    durationMs = demuxer.format->duration / (AV_TIME_BASE / 1000);
  } else if (stream->duration > 0 && stream->time_base.den > 0 && stream->time_base.num > 0) {
    // A stream duration of 90000 in units of 1/30000 second becomes 3000 ms.
    durationMs = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000});
  }

  Decoder decoder;
  if (decoder.packet == nullptr || decoder.frame == nullptr) return false;
  decoder.codec = avcodec_alloc_context3(codec);
  if (decoder.codec == nullptr || avcodec_parameters_to_context(decoder.codec, params) < 0)
    return false;
  // One thread per decode: at most two decodes run, and a first frame gains
  // nothing from frame threads.
  decoder.codec->thread_count = 1;
  // Makes the decoder itself refuse larger pictures, including a size that first appears inside
  // the stream.
  decoder.codec->max_pixels = kMaxFramePixels;
  if (avcodec_open2(decoder.codec, codec, nullptr) < 0) return false;

  bool got = false;
  bool flushed = false;
  // Each pass feeds at most one packet and asks for one frame. Packets of other streams count
  // towards kMaxPackets too, so a file with very little video still ends the loop.
  for (int packets = 0; !got && packets < kMaxPackets; ++packets) {
    // The interrupt callback covers input only; time spent decoding is caught here, between
    // packets.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!flushed) {
      const int read = av_read_frame(demuxer.format, decoder.packet);
      if (read < 0) {
        // The deadline struck during the read. This is not the end of the file, so nothing is
        // drained.
        if (read == AVERROR_EXIT) return false;
        // End of the file: drain what the decoder still holds.
        avcodec_send_packet(decoder.codec, nullptr);
        flushed = true;
      } else if (decoder.packet->stream_index != index) {
        av_packet_unref(decoder.packet);
        continue;
      } else {
        const int sent = avcodec_send_packet(decoder.codec, decoder.packet);
        av_packet_unref(decoder.packet);
        // A damaged packet does not end the search, as a later one may still give a frame.
        if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) return false;
      }
    }
    const int received = avcodec_receive_frame(decoder.codec, decoder.frame);
    if (received == 0) {
      got = true;
    } else if (received == AVERROR_EOF || (flushed && received == AVERROR(EAGAIN))) {
      // Once flushed, the decoder gets no more input, so a request for more means that no frame
      // will come.
      return false;
    } else if (received != AVERROR(EAGAIN) && received != AVERROR_INVALIDDATA) {
      return false;
    }
  }
  if (!got) return false;

  const AVFrame* frame = decoder.frame;
  const std::int64_t width = frame->width;
  const std::int64_t height = frame->height;
  if (!frameSizeAllowed(width, height)) return false;
  const auto format = static_cast<AVPixelFormat>(frame->format);
  // Source and target have the same size: only the pixel format changes here, and the shrinking is
  // left to makePreviewThumbnail().
  SwsContext* scaler = sws_getContext(static_cast<int>(width), static_cast<int>(height), format,
                                      static_cast<int>(width), static_cast<int>(height),
                                      AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
  if (scaler == nullptr) return false;
  // Rounds the row up to a multiple of 64 bytes: a width of 100 needs 400 bytes and gets 448.
  // Readers must step by stride, not by width * 4.
  const std::int64_t stride = (width * 4 + 63) / 64 * 64;
  const std::int64_t bytes = stride * height;
  std::unique_ptr<std::uint8_t, AvFree> pixels(
      static_cast<std::uint8_t*>(av_malloc(static_cast<std::size_t>(bytes))));
  if (!pixels) {
    sws_freeContext(scaler);
    return false;
  }
  std::uint8_t* dst[4] = {pixels.get(), nullptr, nullptr, nullptr};
  int dstStride[4] = {static_cast<int>(stride), 0, 0, 0};
  const int rows =
      sws_scale(scaler, frame->data, frame->linesize, 0, static_cast<int>(height), dst, dstStride);
  sws_freeContext(scaler);
  if (rows != height) return false;
  // Ownership passes to the caller here, who gives the pixels back through kiv_video_free().
  out.pixels = pixels.release();
  out.bytes = bytes;
  out.stride = stride;
  out.width = width;
  out.height = height;
  out.durationMs = durationMs;
  return true;
}

}  // namespace
}  // namespace kiv::host::platform

// The C boundary of the module: no exception may cross it, so any throw becomes 0. out is cleared
// before decoding, so after a failure its pixels are null and freeing the frame is harmless.
extern "C" int kiv_video_first_frame(const std::uint8_t* data, std::size_t size,
                                     std::int64_t limitNs, KivVideoFrame* out) {
  if (out == nullptr) return 0;
  *out = KivVideoFrame{};
  try {
    return kiv::host::platform::decode(data, size, std::chrono::nanoseconds(limitNs), *out) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// The pixels came from av_malloc inside this module, so they must be freed here and not by the
// host's allocator. Clearing the pointer makes a second call on the same frame harmless.
extern "C" void kiv_video_free(KivVideoFrame* frame) {
  if (frame == nullptr) return;
  av_free(frame->pixels);
  frame->pixels = nullptr;
}
