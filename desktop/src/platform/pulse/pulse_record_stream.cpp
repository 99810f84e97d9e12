#include "platform/pulse/pulse_record_stream.h"

#include <pulse/def.h>

namespace norvu::platform {

PulseResult<std::unique_ptr<PulseRecordStream>> PulseRecordStream::create(PulseConnection& c,
                                                                          const char* name,
                                                                          const pa_sample_spec& spec,
                                                                          const pa_channel_map* map,
                                                                          Handlers handlers) {
  using R = PulseResult<std::unique_ptr<PulseRecordStream>>;
  if (!pa_sample_spec_valid(&spec)) return R::fail(PA_ERR_INVALID);
  pa_stream* raw = pa_stream_new(c.context(), name, &spec, map);
  if (!raw) return R::fail(c.last_error());
  std::unique_ptr<PulseRecordStream> stream(new PulseRecordStream(c, raw, std::move(handlers)));
  pa_stream_set_state_callback(raw, &PulseRecordStream::on_state, stream.get());
  pa_stream_set_read_callback(raw, &PulseRecordStream::on_read, stream.get());
  return R{std::move(stream), {}};
}

PulseRecordStream::~PulseRecordStream() {
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

int PulseRecordStream::connect(const std::string& source, std::uint32_t fragment_bytes,
                               std::chrono::milliseconds timeout) {
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = fragment_bytes;
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return last_error();
  auto settled = [&] {
    const pa_stream_state_t s = pa_stream_get_state(stream_);
    return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s) || !connection_.alive();
  };
  if (!connection_.loop().wait_until(settled, timeout)) return PA_ERR_TIMEOUT;
  return ready() ? 0 : last_error();
}

namespace {
struct CorkResult {
  PulseMainLoop* loop;
  bool done = false;
  bool success = false;
};
}  // namespace

void PulseRecordStream::on_success(pa_stream*, int success, void* user_data) {
  auto* r = static_cast<CorkResult*>(user_data);
  r->done = true;
  r->success = success != 0;
  r->loop->signal();
}

int PulseRecordStream::cork(bool paused, std::chrono::milliseconds timeout) {
  if (!ready()) return last_error();
  CorkResult result{&connection_.loop()};
  pa_operation* raw = pa_stream_cork(stream_, paused ? 1 : 0, &PulseRecordStream::on_success, &result);
  if (!raw) return last_error();
  PulseOperationPtr op(raw);
  if (!connection_.wait_operation(op.get(), timeout) && !result.done)
    return connection_.alive() ? PA_ERR_TIMEOUT : connection_.last_error();
  return result.success ? 0 : last_error();
}

bool PulseRecordStream::ready() const {
  return pa_stream_get_state(stream_) == PA_STREAM_READY && connection_.alive();
}

int PulseRecordStream::last_error() const {
  if (fail_error_ != 0) return fail_error_;
  return connection_.last_error();
}

int PulseRecordStream::peek(Fragment& out) {
  out = {};
  if (!ready()) return last_error();
  if (pa_stream_peek(stream_, &out.data, &out.bytes) < 0) return last_error();
  return 0;
}

void PulseRecordStream::drop() { pa_stream_drop(stream_); }

int PulseRecordStream::read_block(std::size_t bytes, std::vector<std::uint8_t>& out, bool& complete) {
  complete = false;
  while (pending_.size() < bytes) {
    Fragment f;
    if (int e = peek(f); e != 0) return e;
    if (f.bytes == 0) return 0;
    if (pending_.empty() && f.data && f.bytes == bytes) {
      // The usual case: the server's fragment is the block itself.
      const auto* p = static_cast<const std::uint8_t*>(f.data);
      out.assign(p, p + bytes);
      drop();
      complete = true;
      return 0;
    }
    if (f.data) {
      const auto* p = static_cast<const std::uint8_t*>(f.data);
      pending_.insert(pending_.end(), p, p + f.bytes);
    } else {
      pending_.insert(pending_.end(), f.bytes, 0);
    }
    drop();
  }
  out.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(bytes));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(bytes));
  complete = true;
  return 0;
}

void PulseRecordStream::on_state(pa_stream* s, void* user_data) {
  auto* self = static_cast<PulseRecordStream*>(user_data);
  const pa_stream_state_t state = pa_stream_get_state(s);
  if (state == PA_STREAM_FAILED && !self->fail_reported_) {
    self->fail_reported_ = true;
    self->fail_error_ = self->connection_.last_error();
    if (self->handlers_.on_fail) self->handlers_.on_fail(self->fail_error_);
  }
  self->connection_.loop().signal();
}

void PulseRecordStream::on_read(pa_stream*, std::size_t, void* user_data) {
  auto* self = static_cast<PulseRecordStream*>(user_data);
  if (self->handlers_.on_readable) self->handlers_.on_readable();
}

}  // namespace norvu::platform
