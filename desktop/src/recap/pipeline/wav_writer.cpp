#include "recap/pipeline/wav_writer.h"

#include "platform/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace norvu::recap {
namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

void put_u32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
void put_u16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// The largest data size whose RIFF size (data + 36) still fits the header's 32 bits.
constexpr std::uint64_t kMaxDataBytes = std::numeric_limits<std::uint32_t>::max() - 36;

std::string errno_text(int err) { return std::strerror(err); }

// `done`, when given, receives how many bytes reached the file, also when the write fails
// part of the way (a full disk takes what fits, then refuses the rest).
Result<void> write_all_at(int fd, const unsigned char* p, std::size_t n, off_t offset,
                          std::size_t* done = nullptr) {
  if (done) *done = 0;
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return error(errno_text(errno));
    }
    if (w == 0) return error("short write");
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += w;
    if (done) *done += static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

std::vector<unsigned char> wav_header(std::uint64_t data_bytes) {
  if (data_bytes > kMaxDataBytes) data_bytes = kMaxDataBytes;
  std::vector<unsigned char> h(kWavHeaderBytes);
  std::memcpy(&h[0], "RIFF", 4);
  put_u32(&h[4], static_cast<std::uint32_t>(data_bytes + 36));
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);
  put_u16(&h[22], 1);
  put_u32(&h[24], kSampleRate);
  put_u32(&h[28], kSampleRate * 2);
  put_u16(&h[32], 2);
  put_u16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  put_u32(&h[40], static_cast<std::uint32_t>(data_bytes));
  return h;
}

Result<WavWriter> WavWriter::create(const std::filesystem::path& path) {
  // 0600, also for a file that was there already; a link at the name is not followed.
  int fd = platform::open_private_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return error(errno_text(errno));
  WavWriter writer(fd);
  writer.buffer_ = wav_header(0);
  return writer;
}

WavWriter::WavWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferBytes); }

WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      samples_(other.samples_) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    samples_ = other.samples_;
  }
  return *this;
}

WavWriter::~WavWriter() { release(); }

void WavWriter::release() noexcept {
  if (fd_ < 0) return;
  (void)finalize();
}

Result<void> WavWriter::flush_buffer() {
  if (buffer_.empty()) return {};
  // Samples go at the end of what is already in the file; the header prepared at creation
  // is the first thing in the buffer.
  const off_t offset = static_cast<off_t>(
      samples_ * 2 + kWavHeaderBytes - (buffer_.size()));
  std::size_t done = 0;
  auto r = write_all_at(fd_, buffer_.data(), buffer_.size(), offset, &done);
  buffer_.clear();
  if (!r) {
    // The samples that did not reach the file are not part of the recording: the size fields
    // written later must describe what the file holds, and a half sample is cut off.
    const std::uint64_t end = static_cast<std::uint64_t>(offset) + done;
    if (end >= kWavHeaderBytes) {
      samples_ = (end - kWavHeaderBytes) / 2;
      (void)::ftruncate(fd_, static_cast<off_t>(kWavHeaderBytes + samples_ * 2));
    } else {
      samples_ = 0;
    }
  }
  return r;
}

Result<void> WavWriter::write_sample(std::int16_t sample) {
  if (fd_ < 0) return error("writer already finalised");
  if (buffer_.size() + 2 > kBufferBytes) {
    if (auto r = flush_buffer(); !r) return r;
  }
  const auto u = static_cast<std::uint16_t>(sample);
  buffer_.push_back(static_cast<unsigned char>(u));
  buffer_.push_back(static_cast<unsigned char>(u >> 8));
  ++samples_;
  return {};
}

Result<void> WavWriter::write_samples(std::span<const std::int16_t> samples) {
  for (auto s : samples) {
    if (auto r = write_sample(s); !r) return r;
  }
  return {};
}

Result<void> WavWriter::commit() {
  if (fd_ < 0) return error("writer already finalised");
  if (auto r = flush_buffer(); !r) return r;
  auto header = wav_header(samples_ * 2);
  // Only the two size fields change after creation.
  if (auto r = write_all_at(fd_, &header[4], 4, 4); !r) return r;
  return write_all_at(fd_, &header[40], 4, 40);
}

Result<void> WavWriter::finalize() {
  if (fd_ < 0) return {};
  auto r = commit();
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && r) return error(errno_text(errno));
  return r;
}

}  // namespace norvu::recap
