// System-audio loopback on the sound server: a record stream on the default sink's monitor
// (the sink's name, asked of the server, with ".monitor" appended), in the sink's own sample
// spec. Implements recap::LoopbackSource (see recap/loopback.h).
#pragma once

#include <pulse/sample.h>

#include <optional>

#include "recap/loopback.h"

namespace norvu::platform {

// The frame layout captured for a sink's sample spec, and the sample format to ask the server
// for: the sink's own where the down-mix reads it (16, 24 and 32-bit integer, 32-bit float,
// little-endian), else 32-bit float converted by the server.
struct LoopbackSpec {
  recap::LoopbackFormat format;
  pa_sample_format_t request = PA_SAMPLE_INVALID;
};
std::optional<LoopbackSpec> loopback_spec_for(const pa_sample_spec& sink_spec);

}  // namespace norvu::platform
