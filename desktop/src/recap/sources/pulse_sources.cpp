// The capture sources on the sound server: recap's MicSource and LoopbackSource over the
// PulseAudio wrappers of platform/pulse/ (connection, record stream, device queries, and the
// device and format rules of pulse_mic.h and pulse_loopback.h).
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <pulse/def.h>
#include <pulse/timeval.h>

#include "platform/pulse/pulse_devices.h"
#include "platform/pulse/pulse_loopback.h"
#include "platform/pulse/pulse_mic.h"
#include "platform/pulse/pulse_playback_watch.h"
#include "platform/pulse/pulse_record_stream.h"
#include "recap/sources/loopback.h"
#include "recap/sources/mic.h"

namespace norvu::recap {
namespace {

using platform::choose_mic_format;
using platform::find_source_by_label;
using platform::get_server_names;
using platform::get_sink;
using platform::get_source;
using platform::list_sources;
using platform::loopback_spec_for;
using platform::mic_error_text;
using platform::MicFormat;
using platform::MicStep;
using platform::PulseConnection;
using platform::PulseError;
using platform::PulseLock;
using platform::PulsePlaybackWatch;
using platform::PulseRecordStream;
using platform::trim_unicode_space;

constexpr auto kServerTimeout = std::chrono::milliseconds(3000);
constexpr std::uint32_t kFragmentMs = 10;
// The system audio that may wait between the connection's loop and the loopback thread.
constexpr std::uint32_t kHandoffLimitMs = 2000;
// What the monitor still delivers after the last stream stopped playing: the end of its audio,
// rendered just before, comes a block or two later.
constexpr std::uint32_t kPlaybackTailMs = 50;

// A running record stream on one source feeding the microphone's data callback.
// Threads: made and released on the supervisor thread; its handlers run on the connection's
// loop thread, which alone touches `ctx_` and `block_` while the stream lives.
class PulseMicStream final : public MicStream {
 public:
  PulseMicStream(MicCallbackContext ctx, bool is_float, CaptureLog log)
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
        mic_data_callback(
            ctx_, std::span(reinterpret_cast<const float*>(block_.data()), block_.size() / sizeof(float)));
      } else {
        mic_data_callback(ctx_, std::span(reinterpret_cast<const std::int16_t*>(block_.data()),
                                                 block_.size() / sizeof(std::int16_t)));
      }
    }
  }
  // Loop thread.
  void on_fail(int e) { mic_error_callback(mic_error_text(MicStep::kStream, e), log_); }

  MicCallbackContext ctx_;
  const bool is_float_;
  CaptureLog log_;
  std::vector<std::uint8_t> block_;

 public:
  std::size_t block_bytes_ = 0;
};

class PulseMicSource final : public MicSource {
 public:
  explicit PulseMicSource(CaptureLog log) : log_(std::move(log)) {}

  Result<std::unique_ptr<MicStream>> build_mic_stream(
      std::uint32_t target_rate, Sender<AudioChunk> sender, LastCallbackMs last_callback_ms,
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

    MicCallbackContext ctx{std::move(sender), std::move(last_callback_ms), spec.channels, spec.rate,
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
    return std::unique_ptr<MicStream>(std::move(stream));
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

  CaptureLog log_;
};

// An auto-reset event: set from the loop thread, waited for and cleared by the capture thread.
class WakeEvent {
 public:
  WakeEvent() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), error_(fd_ < 0 ? errno : 0) {}
  ~WakeEvent() {
    if (fd_ >= 0) close(fd_);
  }
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  bool valid() const { return fd_ >= 0; }
  int error() const { return error_; }
  void set() {
    const std::uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);  // never blocks; a full counter is still set
  }
  void wait(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
      std::uint64_t value;
      (void)!read(fd_, &value, sizeof value);
    }
  }

 private:
  int fd_;
  int error_;
};

// One set-up of the monitor capture.
// The monitor delivers silence while nothing plays to its sink, where an output endpoint's
// loopback delivers nothing at all: while the playback watch finds no stream playing, the
// monitor's blocks are read and dropped, so no chunk comes until one plays.
// Threads: used by the loopback thread, except for the stream's handlers and the watch's
// changes, which run on the connection's loop thread. The loop thread gathers the server's
// fragments into whole blocks and hands them over through `handoff_` (under `mutex_`, held
// only to append or take one block), setting the wake event once per block; the loopback
// thread never takes the connection's lock while it captures, so neither thread waits for the
// other's turn.
class PulseLoopbackClient final : public LoopbackClient {
 public:
  ~PulseLoopbackClient() override {
    if (connection_) {
      PulseLock lock(connection_->loop());
      stream_.reset();
      watch_.reset();
    }
    connection_.reset();
  }

  const LoopbackFormat& format() const override { return format_; }

  Result<void> start() override {
    PulseLock lock(connection_->loop());
    if (int e = stream_->cork(false, kServerTimeout); e != 0) return error(PulseError{e}.text());
    return {};
  }

  // One packet is one block of the fragment size asked of the server.
  Result<void> read_packet(std::deque<std::uint8_t>& queue) override {
    std::lock_guard lock(mutex_);
    if (error_ != 0) return error(PulseError{error_}.text());
    if (handoff_.size() >= block_bytes_) {
      const auto end = handoff_.begin() + static_cast<std::ptrdiff_t>(block_bytes_);
      queue.insert(queue.end(), handoff_.begin(), end);
      handoff_.erase(handoff_.begin(), end);
    }
    return {};
  }

  void wait_for_data(std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lock(mutex_);
      if (handoff_.size() >= block_bytes_ || error_ != 0) return;
    }
    wake_.wait(timeout);
  }

  void stop() override {
    PulseLock lock(connection_->loop());
    (void)stream_->cork(true, kServerTimeout);
  }

  PulseRecordStream::Handlers handlers() {
    return {[this] { on_readable(); }, [this](int e) { on_fail(e); }};
  }
  PulsePlaybackWatch::OnChange playback_changes() {
    return [this](bool playing) { on_playing(playing); };
  }

  LoopbackFormat format_;
  std::size_t block_bytes_ = 0;
  // The most the hand-off holds before its oldest blocks are dropped (a loopback thread that
  // falls this far behind loses audio, as it would at the server).
  std::size_t handoff_limit_ = 0;
  std::unique_ptr<PulseConnection> connection_;
  std::unique_ptr<PulseRecordStream> stream_;
  std::unique_ptr<PulsePlaybackWatch> watch_;
  WakeEvent wake_;
  std::uint32_t tail_blocks_ = 0;  // the blocks delivered after the playback stopped

 private:
  // Loop thread.
  void on_playing(bool playing) { tail_left_ = playing ? 0 : tail_blocks_; }
  // Loop thread: whether the block just read is output.
  bool block_is_output() {
    if (watch_ && watch_->playing()) return true;
    if (tail_left_ == 0) return false;
    --tail_left_;
    return true;
  }
  // Loop thread: every whole block of output goes to the hand-off.
  void on_readable() {
    for (;;) {
      bool complete = false;
      if (int e = stream_->read_block(block_bytes_, block_, complete); e != 0) return on_fail(e);
      if (!complete) return;
      if (!block_is_output()) continue;
      bool first;
      {
        std::lock_guard lock(mutex_);
        if (handoff_.size() + block_.size() > handoff_limit_ && handoff_.size() >= block_bytes_)
          handoff_.erase(handoff_.begin(), handoff_.begin() + static_cast<std::ptrdiff_t>(block_bytes_));
        first = handoff_.size() < block_bytes_;
        handoff_.insert(handoff_.end(), block_.begin(), block_.end());
      }
      // A block already waiting was signalled when it came, and the loopback thread looks at
      // the hand-off before each wait: only the first one needs the event.
      if (first) wake_.set();
    }
  }
  // Loop thread: the first failure is what the next read reports.
  void on_fail(int e) {
    {
      std::lock_guard lock(mutex_);
      if (error_ == 0) error_ = e;
    }
    wake_.set();
  }

  std::vector<std::uint8_t> block_;  // loop thread
  std::uint32_t tail_left_ = 0;      // loop thread
  std::mutex mutex_;
  std::vector<std::uint8_t> handoff_;  // under mutex_
  int error_ = 0;                      // under mutex_
};

class PulseLoopbackSource final : public LoopbackSource {
 public:
  Result<std::unique_ptr<LoopbackClient>> open_loopback_client() override {
    // The default output device: the server's default sink.
    auto connected = PulseConnection::connect("norvu-phone system audio", kServerTimeout);
    if (!connected) return error("default render device: " + connected.error.text());
    auto client = std::make_unique<PulseLoopbackClient>();
    client->connection_ = std::move(*connected.value);
    PulseConnection& connection = *client->connection_;
    PulseLock lock(connection.loop());

    auto names = get_server_names(connection, kServerTimeout);
    if (!names) return error("default render device: " + names.error.text());
    if (names.value->default_sink.empty())
      return error("default render device: " + PulseError{PA_ERR_NOENTITY}.text());

    // The endpoint itself.
    auto sink = get_sink(connection, names.value->default_sink, kServerTimeout);
    if (!sink) return error("IAudioClient: " + sink.error.text());

    auto spec = loopback_spec_for(sink.value->spec);
    if (!spec) return error("mix format: " + PulseError{PA_ERR_INVALID}.text());
    client->format_ = LoopbackFormat{spec->channels, spec->block_align, spec->sample_rate, spec->bits_per_sample,
                                     spec->is_float ? SampleType::kFloat : SampleType::kInteger};

    pa_sample_spec request = sink.value->spec;
    request.format = spec->request;
    const auto fragment = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &request));
    if (fragment == 0) return error("get_periods: " + PulseError{PA_ERR_INVALID}.text());
    client->block_bytes_ = fragment;

    if (!client->wake_.valid()) return error(std::string("set_get_eventhandle: ") + std::strerror(client->wake_.error()));
    client->handoff_limit_ = std::max<std::size_t>(
        fragment, static_cast<std::size_t>(pa_usec_to_bytes(kHandoffLimitMs * PA_USEC_PER_MSEC, &request)));
    auto created = PulseRecordStream::create(connection, "system audio", request, &sink.value->map,
                                             client->handlers());
    if (!created) return error("initialize_client (loopback): " + created.error.text());
    client->stream_ = std::move(*created.value);
    const std::string monitor = names.value->default_sink + ".monitor";
    if (int e = client->stream_->connect(monitor, fragment, kServerTimeout); e != 0) {
      client->stream_.reset();
      return error("initialize_client (loopback): " + PulseError{e}.text());
    }
    client->tail_blocks_ = kPlaybackTailMs / kFragmentMs;
    auto watch = PulsePlaybackWatch::start(connection, names.value->default_sink, client->playback_changes(),
                                           kServerTimeout);
    if (!watch) return error("initialize_client (loopback): " + watch.error.text());
    client->watch_ = std::move(*watch.value);
    return std::unique_ptr<LoopbackClient>(std::move(client));
  }
};

}  // namespace

std::shared_ptr<MicSource> pulse_mic_source(CaptureLog log) {
  return std::make_shared<PulseMicSource>(std::move(log));
}

std::shared_ptr<LoopbackSource> pulse_loopback_source() { return std::make_shared<PulseLoopbackSource>(); }

}  // namespace norvu::recap
