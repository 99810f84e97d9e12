#include "platform/pulse/pulse_loopback.h"

#include <pulse/def.h>

namespace norvu::platform {

std::optional<LoopbackSpec> loopback_spec_for(const pa_sample_spec& sink_spec) {
  if (!pa_sample_spec_valid(&sink_spec)) return std::nullopt;
  LoopbackSpec out;
  out.channels = sink_spec.channels;
  out.sample_rate = sink_spec.rate;
  switch (sink_spec.format) {
    case PA_SAMPLE_S16LE:
      out.bits_per_sample = 16;
      out.is_float = false;
      break;
    case PA_SAMPLE_S24LE:
      out.bits_per_sample = 24;
      out.is_float = false;
      break;
    case PA_SAMPLE_S32LE:
      out.bits_per_sample = 32;
      out.is_float = false;
      break;
    default:  // FLOAT32LE, and whatever the down-mix cannot read as it stands
      out.bits_per_sample = 32;
      out.is_float = true;
      break;
  }
  out.request = sink_spec.format;
  if (sink_spec.format != PA_SAMPLE_S16LE && sink_spec.format != PA_SAMPLE_S24LE &&
      sink_spec.format != PA_SAMPLE_S32LE)
    out.request = PA_SAMPLE_FLOAT32LE;
  out.block_align = static_cast<std::uint16_t>(out.bits_per_sample / 8 * out.channels);
  return out;
}

}  // namespace norvu::platform
