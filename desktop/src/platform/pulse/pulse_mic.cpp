#include "platform/pulse/pulse_mic.h"

#include <pulse/def.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

namespace norvu::platform {

std::string trim_unicode_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::optional<std::string> find_source_by_label(const std::vector<PulseSourceInfo>& sources,
                                                std::string_view label) {
  for (const PulseSourceInfo& source : sources) {
    if (source.is_monitor || !source.description) continue;
    if (*source.description == label) return source.name;
  }
  return std::nullopt;
}

MicFormat choose_mic_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return {true, false, PA_SAMPLE_S16NE, "I16"};
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return {true, true, PA_SAMPLE_FLOAT32NE, "F32"};
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
      return {false, false, PA_SAMPLE_INVALID, "U8"};
    default:  // 24-bit and 32-bit integer samples
      return {false, false, PA_SAMPLE_INVALID, "I32"};
  }
}

std::string mic_error_text(MicStep step, int e) {
  const bool gone = e == PA_ERR_NOENTITY || e == PA_ERR_KILLED;
  switch (step) {
    case MicStep::kConfig:
      if (gone) return "The requested device is no longer available. For example, it has been unplugged.";
      if (e == PA_ERR_NOTSUPPORTED) return "The requested stream type is not supported by the device.";
      break;
    case MicStep::kBuild:
      if (gone) return "The requested device is no longer available. For example, it has been unplugged.";
      if (e == PA_ERR_NOTSUPPORTED) return "The requested stream configuration is not supported by the device.";
      if (e == PA_ERR_INVALID) return "The requested device does not support this capability (invalid argument)";
      break;
    case MicStep::kPlay:
      if (gone) return "the device associated with the stream is no longer available";
      break;
    case MicStep::kStream:
      if (gone) return "The requested device is no longer available. For example, it has been unplugged.";
      break;
  }
  return "A backend-specific error has occurred: " + PulseError{e}.text();
}

}  // namespace norvu::platform
