#include "platform/pulse_mic.h"

#include <pulse/def.h>
#include <pulse/timeval.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "platform/pulse_record_stream.h"
#include "recap/mic.h"

namespace norvu::platform {
namespace {

constexpr auto kServerTimeout = std::chrono::milliseconds(3000);
constexpr std::uint32_t kFragmentMs = 10;

}  // namespace

std::string trim_unicode_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::optional<std::string> find_source_by_label(const std::vector<PulseSourceInfo>& sources,
                                                std::string_view label) {
  for (const PulseSourceInfo& source : sources) {
    if (source.is_monitor || !source.description) continue;
    if (*source.description == label) return source.name;
  }
  return std::nullopt;
}

MicFormat choose_mic_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return {true, false, PA_SAMPLE_S16NE, "I16"};
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return {true, true, PA_SAMPLE_FLOAT32NE, "F32"};
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
      return {false, false, PA_SAMPLE_INVALID, "U8"};
    default:  // 24-bit and 32-bit integer samples
      return {false, false, PA_SAMPLE_INVALID, "I32"};
  }
}

std::string mic_error_text(MicStep step, int e) {
  const bool gone = e == PA_ERR_NOENTITY || e == PA_ERR_KILLED;
  switch (step) {
    case MicStep::kConfig:
      if (gone) return "The requested device is no longer available. For example, it has been unplugged.";
      if (e == PA_ERR_NOTSUPPORTED) return "The requested stream type is not supported by the device.";
      break;
    case MicStep::kBuild:
      if (gone) return "The requested device is no longer available. For example, it has been unplugged.";
      if (e == PA_ERR_NOTSUPPORTED) return "The requested stream configuration is not supported by the device.";
      if (e == PA_ERR_INVALID) return "The requested device does not support this capability (invalid argument)";
      break;
    case MicStep::kPlay:
      if (gone) return "the device associated with the stream is no longer available";
      break;
    case MicStep::kStream:
      if (gone) return "The requested device is no longer available. For example, it has been unplugged.";
      break;
  }
  return "A backend-specific error has occurred: " + PulseError{e}.text();
}

namespace {

// A running record stream on one source feeding the microphone's data callback.
// Threads: made and released on the supervisor thread; its handlers run on the connection's
// loop thread, which alone touches `ctx_` and `block_` while the stream lives.
class PulseMicStream final : public recap::MicStream {
 public:
  PulseMicStream(recap::MicCallbackContext ctx, bool is_float, recap::CaptureLog log)
      : ctx_(std::move(ctx)), is_float_(is_float), log_(std::move(log)) {}

  ~PulseMicStream() override {
    if (connection_) {
      PulseLock lock(connection_->loop());
      stream_.reset();
    }
    connection_.reset();
  }

  std::unique_ptr<PulseConnection> connection_;
  std::unique_ptr<PulseRecordStream> stream_;

  PulseRecordStream::Handlers handlers() {
    return {[this] { on_readable(); }, [this](int e) { on_fail(e); }};
  }

 private:
  // Loop thread: every block of the fragment size is one device buffer, one callback.
  void on_readable() {
    for (;;) {
      bool complete = false;
      if (stream_->read_block(block_bytes_, block_, complete) != 0 || !complete) return;
      if (is_float_) {
        recap::mic_data_callback(
            ctx_, std::span(reinterpret_cast<const float*>(block_.data()), block_.size() / sizeof(float)));
      } else {
        recap::mic_data_callback(ctx_, std::span(reinterpret_cast<const std::int16_t*>(block_.data()),
                                                 block_.size() / sizeof(std::int16_t)));
      }
    }
  }
  // Loop thread.
  void on_fail(int e) { recap::mic_error_callback(mic_error_text(MicStep::kStream, e), log_); }

  recap::MicCallbackContext ctx_;
  const bool is_float_;
  recap::CaptureLog log_;
  std::vector<std::uint8_t> block_;

 public:
  std::size_t block_bytes_ = 0;
};

class PulseMicSource final : public recap::MicSource {
 public:
  explicit PulseMicSource(recap::CaptureLog log) : log_(std::move(log)) {}

  Result<std::unique_ptr<recap::MicStream>> build_mic_stream(
      std::uint32_t target_rate, recap::Sender<recap::AudioChunk> sender, recap::LastCallbackMs last_callback_ms,
      const std::optional<std::string>& label) override {
    // Without a server there is no device at all.
    auto connected = PulseConnection::connect("norvu-phone microphone", kServerTimeout);
    if (!connected) return error("no default input device");
    std::unique_ptr<PulseConnection> connection = std::move(*connected.value);

    std::optional<std::string> device;
    {
      PulseLock lock(connection->loop());
      const std::string wanted = label ? trim_unicode_space(*label) : std::string();
      if (!wanted.empty()) {
        auto sources = list_sources(*connection, kServerTimeout);
        if (sources) device = find_source_by_label(*sources.value, wanted);
        if (!device)
          log_("[recap mic] requested device '" + wanted + "' not found \u2014 falling back to default");
      }
      if (!device) device = default_input(*connection);
    }
    if (!device) return error("no default input device");

    PulseLock lock(connection->loop());
    auto config = get_source(*connection, *device, kServerTimeout);
    if (!config) return error("mic config: " + mic_error_text(MicStep::kConfig, config.error.code));
    pa_sample_spec spec = config.value->spec;
    if (!pa_sample_spec_valid(&spec))
      return error("mic config: " + mic_error_text(MicStep::kConfig, PA_ERR_NOTSUPPORTED));
    const MicFormat format = choose_mic_format(spec.format);
    if (!format.supported) return error("unsupported sample format: " + format.name);
    spec.format = format.request;

    recap::MicCallbackContext ctx{std::move(sender), std::move(last_callback_ms), spec.channels, spec.rate,
                                  target_rate};
    auto stream = std::make_unique<PulseMicStream>(std::move(ctx), format.is_float, log_);
    auto created = PulseRecordStream::create(*connection, "microphone", spec, &config.value->map,
                                             stream->handlers());
    if (!created) return error("mic stream: " + mic_error_text(MicStep::kBuild, created.error.code));
    stream->stream_ = std::move(*created.value);
    const auto fragment = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &spec));
    stream->block_bytes_ = fragment;
    if (int e = stream->stream_->connect(*device, fragment, kServerTimeout); e != 0) {
      stream->stream_.reset();
      return error("mic stream: " + mic_error_text(MicStep::kBuild, e));
    }
    if (int e = stream->stream_->cork(false, kServerTimeout); e != 0) {
      stream->stream_.reset();
      return error("mic play: " + mic_error_text(MicStep::kPlay, e));
    }
    stream->connection_ = std::move(connection);
    return std::unique_ptr<recap::MicStream>(std::move(stream));
  }

 private:
  // The server's default source when it is an input device (not a sink's monitor).
  static std::optional<std::string> default_input(PulseConnection& connection) {
    auto names = get_server_names(connection, kServerTimeout);
    if (!names || names.value->default_source.empty()) return std::nullopt;
    auto source = get_source(connection, names.value->default_source, kServerTimeout);
    if (!source || source.value->is_monitor) return std::nullopt;
    return source.value->name;
  }

  recap::CaptureLog log_;
};

}  // namespace
}  // namespace norvu::platform

namespace norvu::recap {
std::shared_ptr<MicSource> pulse_mic_source(CaptureLog log) {
  return std::make_shared<platform::PulseMicSource>(std::move(log));
}
}  // namespace norvu::recap
