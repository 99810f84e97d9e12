// The microphone on the sound server: input devices are the server's sources that are not
// monitors of sinks, named by their descriptions, in the server's order; the default input
// device is the server's default source; a device's default input configuration is its own
// sample spec. The capture itself is recap's microphone source (recap/sources/pulse_sources.cpp);
// the helpers below are its rules.
#pragma once

#include <pulse/sample.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pulse/pulse_devices.h"

namespace norvu::platform {

// The label without leading and trailing Unicode white space.
std::string trim_unicode_space(std::string_view text);

// The source to open for a trimmed label: the first input device whose description equals it
// byte for byte. nullopt when none matches (monitors never do).
std::optional<std::string> find_source_by_label(const std::vector<PulseSourceInfo>& sources,
                                                std::string_view label);

// How a source's sample format is captured: as signed 16-bit or as 32-bit float samples
// (in native byte order), or not at all, with the format's name for the error text.
struct MicFormat {
  bool supported = false;
  bool is_float = false;
  pa_sample_format_t request = PA_SAMPLE_INVALID;
  std::string name;  // "I16", "F32", "U8", "I32" ...
};
MicFormat choose_mic_format(pa_sample_format_t format);

// The microphone's error texts for libpulse errors, by the step that met them.
enum class MicStep { kConfig, kBuild, kPlay, kStream };
std::string mic_error_text(MicStep step, int pulse_error);

}  // namespace norvu::platform
