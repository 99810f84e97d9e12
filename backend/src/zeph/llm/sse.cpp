#include "zeph/llm/sse.h"

#include <utility>

namespace zeph::llm {

SseReader::SseReader(OnEvent on_event, std::size_t max_line)
    : on_event_(std::move(on_event)), max_line_(max_line) {}

void SseReader::feed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && !overflowed_) {
    if (after_cr_) {
      after_cr_ = false;
      if (bytes[i] == '\n') {
        ++i;
        continue;
      }
    }
    auto end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      line_.append(bytes.substr(i));
      if (line_.size() > max_line_) overflowed_ = true;
      return;
    }
    line_.append(bytes.substr(i, end - i));
    if (line_.size() > max_line_) {
      overflowed_ = true;
      return;
    }
    after_cr_ = bytes[end] == '\r';
    i = end + 1;
    std::string line = std::move(line_);
    line_.clear();
    take_line(line);
  }
}

void SseReader::finish() {
  if (overflowed_) return;
  if (!line_.empty()) {
    std::string line = std::move(line_);
    line_.clear();
    take_line(line);
  }
  dispatch();
}

void SseReader::take_line(std::string_view line) {
  if (line.empty()) {
    dispatch();
    return;
  }
  if (line.front() == ':') return;  // a comment (keep-alive)
  auto colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field != "data") return;
  if (has_data_) data_ += '\n';
  data_.append(value);
  has_data_ = true;
}

void SseReader::dispatch() {
  if (!has_data_) return;
  std::string data = std::move(data_);
  data_.clear();
  has_data_ = false;
  on_event_(data);
}

}  // namespace zeph::llm
