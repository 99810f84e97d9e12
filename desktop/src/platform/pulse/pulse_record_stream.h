// A record stream on one source of a connection: created corked, started by uncorking, read
// one fragment at a time, told apart from its source by DONT_MOVE (a source that goes away
// fails the stream instead of moving it elsewhere).
//
// Threads: every method is called with the connection's lock held. The handlers run on the
// loop's thread and must not block; they are cleared before the stream is released.
#pragma once

#include <pulse/stream.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/pulse/pulse_loop.h"

namespace norvu::platform {

class PulseRecordStream {
 public:
  struct Handlers {
    std::function<void()> on_readable;       // data is ready to peek
    std::function<void(int error)> on_fail;  // the stream failed (once)
  };

  // nullptr and the error when libpulse refuses the stream (bad spec or map).
  static PulseResult<std::unique_ptr<PulseRecordStream>> create(PulseConnection& c, const char* name,
                                                                const pa_sample_spec& spec,
                                                                const pa_channel_map* map,
                                                                Handlers handlers);
  ~PulseRecordStream();  // with the lock held
  PulseRecordStream(const PulseRecordStream&) = delete;
  PulseRecordStream& operator=(const PulseRecordStream&) = delete;

  // Connects corked to `source`, delivering fragments of `fragment_bytes`, and waits until
  // the stream is ready. 0 or the error.
  int connect(const std::string& source, std::uint32_t fragment_bytes, std::chrono::milliseconds timeout);
  // Starts (false) or pauses (true) delivery and waits for the server's answer. 0 or the error.
  int cork(bool paused, std::chrono::milliseconds timeout);

  bool ready() const;
  int last_error() const;  // the stream's failure, else the context's

  struct Fragment {
    const void* data = nullptr;  // nullptr with bytes > 0: a hole (lost data)
    std::size_t bytes = 0;
  };
  // The next fragment (bytes 0: none ready), to be dropped with drop() once used.
  int peek(Fragment& out);
  void drop();

  // Gathers the server's fragments (holes as silence) until `bytes` are at hand and hands
  // them out as one block, keeping the rest for the next block. `complete` is false (and
  // `out` untouched) while fewer bytes are ready. 0 or the error.
  int read_block(std::size_t bytes, std::vector<std::uint8_t>& out, bool& complete);

 private:
  PulseRecordStream(PulseConnection& c, pa_stream* stream, Handlers handlers)
      : connection_(c), stream_(stream), handlers_(std::move(handlers)) {}
  // Loop thread trampolines.
  static void on_state(pa_stream* s, void* user_data);
  static void on_read(pa_stream* s, std::size_t bytes, void* user_data);
  static void on_success(pa_stream* s, int success, void* user_data);

  PulseConnection& connection_;
  pa_stream* stream_;
  Handlers handlers_;
  std::vector<std::uint8_t> pending_;  // with the lock held
  bool fail_reported_ = false;  // loop thread
  int fail_error_ = 0;          // loop thread, read with the lock held
};

}  // namespace norvu::platform
