// A reader of server-sent events (the "text/event-stream" form of a streamed answer): bytes
// go in as they arrive, in pieces cut anywhere, and each complete event's data comes out.
// Lines end with LF, CR LF or CR; a blank line ends an event; "data" fields of one event are
// joined with LF; comments (":" lines) and the other fields (event, id, retry) are skipped.
//
// Threading: one reader per stream, used by the coroutine that reads that stream.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zeph::llm {

class SseReader {
 public:
  using OnEvent = std::function<void(std::string_view data)>;
  // max_line: the longest line kept; a longer one sets overflowed() and stops the reader.
  explicit SseReader(OnEvent on_event, std::size_t max_line = 4 * 1024 * 1024);

  void feed(std::string_view bytes);
  // End of the stream: an event whose closing blank line never came still counts.
  void finish();
  bool overflowed() const { return overflowed_; }

 private:
  void take_line(std::string_view line);
  void dispatch();

  OnEvent on_event_;
  std::size_t max_line_;
  std::string line_;       // the line being read
  std::string data_;       // the data of the event being read
  bool has_data_ = false;  // some "data" field was seen in this event
  bool after_cr_ = false;  // the last byte was a CR: an LF right after it ends nothing
  bool overflowed_ = false;
};

}  // namespace zeph::llm
