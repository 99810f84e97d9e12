#include "platform/pulse_loopback.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <pulse/def.h>
#include <pulse/timeval.h>

#include "platform/pulse_devices.h"
#include "platform/pulse_record_stream.h"

namespace norvu::platform {
namespace {

constexpr auto kServerTimeout = std::chrono::milliseconds(3000);
constexpr std::uint32_t kFragmentMs = 10;

}  // namespace

std::optional<LoopbackSpec> loopback_spec_for(const pa_sample_spec& sink_spec) {
  if (!pa_sample_spec_valid(&sink_spec)) return std::nullopt;
  LoopbackSpec out;
  out.format.channels = sink_spec.channels;
  out.format.sample_rate = sink_spec.rate;
  switch (sink_spec.format) {
    case PA_SAMPLE_S16LE:
      out.format.bits_per_sample = 16;
      out.format.sample_type = recap::SampleType::kInteger;
      break;
    case PA_SAMPLE_S24LE:
      out.format.bits_per_sample = 24;
      out.format.sample_type = recap::SampleType::kInteger;
      break;
    case PA_SAMPLE_S32LE:
      out.format.bits_per_sample = 32;
      out.format.sample_type = recap::SampleType::kInteger;
      break;
    default:  // FLOAT32LE, and whatever the down-mix cannot read as it stands
      out.format.bits_per_sample = 32;
      out.format.sample_type = recap::SampleType::kFloat;
      break;
  }
  out.request = sink_spec.format;
  if (sink_spec.format != PA_SAMPLE_S16LE && sink_spec.format != PA_SAMPLE_S24LE &&
      sink_spec.format != PA_SAMPLE_S32LE)
    out.request = PA_SAMPLE_FLOAT32LE;
  out.format.block_align = static_cast<std::uint16_t>(out.format.bits_per_sample / 8 * out.format.channels);
  return out;
}

namespace {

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
// Threads: used by the loopback thread only; the stream's handlers run on the connection's
// loop thread and only set the wake event.
class PulseLoopbackClient final : public recap::LoopbackClient {
 public:
  ~PulseLoopbackClient() override {
    if (connection_) {
      PulseLock lock(connection_->loop());
      stream_.reset();
    }
    connection_.reset();
  }

  const recap::LoopbackFormat& format() const override { return format_; }

  Result<void> start() override {
    PulseLock lock(connection_->loop());
    if (int e = stream_->cork(false, kServerTimeout); e != 0) return error(PulseError{e}.text());
    return {};
  }

  // One packet is one block of the fragment size asked of the server.
  Result<void> read_packet(std::deque<std::uint8_t>& queue) override {
    PulseLock lock(connection_->loop());
    bool complete = false;
    if (int e = stream_->read_block(block_bytes_, block_, complete); e != 0) return error(PulseError{e}.text());
    if (complete) queue.insert(queue.end(), block_.begin(), block_.end());
    return {};
  }

  void wait_for_data(std::chrono::milliseconds timeout) override {
    {
      PulseLock lock(connection_->loop());
      if (stream_->available_bytes() >= block_bytes_ || !stream_->ready()) return;
    }
    wake_.wait(timeout);
  }

  void stop() override {
    PulseLock lock(connection_->loop());
    (void)stream_->cork(true, kServerTimeout);
  }

  recap::LoopbackFormat format_;
  std::size_t block_bytes_ = 0;
  std::vector<std::uint8_t> block_;
  std::unique_ptr<PulseConnection> connection_;
  std::unique_ptr<PulseRecordStream> stream_;
  WakeEvent wake_;
};

class PulseLoopbackSource final : public recap::LoopbackSource {
 public:
  Result<std::unique_ptr<recap::LoopbackClient>> open_loopback_client() override {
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
    client->format_ = spec->format;

    pa_sample_spec request = sink.value->spec;
    request.format = spec->request;
    const auto fragment = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &request));
    if (fragment == 0) return error("get_periods: " + PulseError{PA_ERR_INVALID}.text());
    client->block_bytes_ = fragment;

    if (!client->wake_.valid()) return error(std::string("set_get_eventhandle: ") + std::strerror(client->wake_.error()));
    PulseLoopbackClient* raw = client.get();
    PulseRecordStream::Handlers handlers{[raw] { raw->wake_.set(); }, [raw](int) { raw->wake_.set(); }};
    auto created = PulseRecordStream::create(connection, "system audio", request, &sink.value->map,
                                             std::move(handlers));
    if (!created) return error("initialize_client (loopback): " + created.error.text());
    client->stream_ = std::move(*created.value);
    const std::string monitor = names.value->default_sink + ".monitor";
    if (int e = client->stream_->connect(monitor, fragment, kServerTimeout); e != 0) {
      client->stream_.reset();
      return error("initialize_client (loopback): " + PulseError{e}.text());
    }
    return std::unique_ptr<recap::LoopbackClient>(std::move(client));
  }
};

}  // namespace
}  // namespace norvu::platform

namespace norvu::recap {
std::shared_ptr<LoopbackSource> pulse_loopback_source() {
  return std::make_shared<platform::PulseLoopbackSource>();
}
}  // namespace norvu::recap
