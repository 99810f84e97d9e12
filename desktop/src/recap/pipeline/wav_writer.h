// The recording file: RIFF WAVE, PCM, 1 channel, 48000 Hz, 16-bit little-endian samples after
// the canonical 44-byte header. Output is buffered. commit() writes the buffered samples and
// brings both size fields of the header up to date, so a file whose writer never finishes
// (the process was killed) still reads as holding every committed sample.
// One thread uses a writer at a time; it is moved, not shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace norvu::recap {

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::size_t kWavHeaderBytes = 44;

class WavWriter {
 public:
  // Creates (or truncates) the file; the header is prepared with both sizes 0.
  static Result<WavWriter> create(const std::filesystem::path& path);

  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  // A writer that was not finalised is finalised here, errors ignored.
  ~WavWriter();

  Result<void> write_sample(std::int16_t sample);
  Result<void> write_samples(std::span<const std::int16_t> samples);
  // Writes what is buffered and fills in the two size fields.
  Result<void> commit();
  // commit(), then closes the file. Once only; later calls do nothing.
  Result<void> finalize();

  std::uint64_t samples_written() const { return samples_; }
  bool finalized() const { return fd_ < 0; }

 private:
  explicit WavWriter(int fd);
  Result<void> flush_buffer();
  void release() noexcept;

  int fd_ = -1;
  std::vector<unsigned char> buffer_;
  std::uint64_t samples_ = 0;
};

// The 44-byte header for a data part of `data_bytes` bytes (sizes limited to 32 bits).
std::vector<unsigned char> wav_header(std::uint64_t data_bytes);

}  // namespace norvu::recap
