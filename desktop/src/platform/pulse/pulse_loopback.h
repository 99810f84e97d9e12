// System-audio loopback on the sound server: a record stream on the default sink's monitor
// (the sink's name, asked of the server, with ".monitor" appended), in the sink's own sample
// spec, delivering only while some stream plays to that sink (pulse_playback_watch.h). The
// capture itself is recap's loopback source (recap/sources/pulse_sources.cpp).
#pragma once

#include <pulse/sample.h>

#include <cstdint>
#include <optional>

namespace norvu::platform {

// The frame layout captured for a sink's sample spec, and the sample format to ask the server
// for: the sink's own where the down-mix reads it (16, 24 and 32-bit integer, 32-bit float,
// little-endian), else 32-bit float converted by the server.
struct LoopbackSpec {
  std::uint16_t channels = 2;
  std::uint16_t block_align = 4;       // bytes per frame
  std::uint32_t sample_rate = 48000;
  std::uint16_t bits_per_sample = 16;  // the container size
  bool is_float = false;
  pa_sample_format_t request = PA_SAMPLE_INVALID;
};
std::optional<LoopbackSpec> loopback_spec_for(const pa_sample_spec& sink_spec);

}  // namespace norvu::platform
