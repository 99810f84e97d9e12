// Asking the sound server about its devices: the default sink and source names, the list of
// sources in the server's order, one source or sink by name. Every call is made with the
// connection's lock held and waits at most `timeout` for the answer.
#pragma once

#include <pulse/channelmap.h>
#include <pulse/sample.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse/pulse_loop.h"

namespace norvu::platform {

struct PulseServerNames {
  std::string default_sink;    // empty when the server has none
  std::string default_source;  // empty when the server has none
};

struct PulseSourceInfo {
  std::string name;
  std::optional<std::string> description;  // absent when the server gives none
  bool is_monitor = false;                 // the monitor of a sink: not an input device
  pa_sample_spec spec{};
  pa_channel_map map{};
};

struct PulseSinkInfo {
  std::string name;
  std::string monitor_source;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

PulseResult<PulseServerNames> get_server_names(PulseConnection& c, std::chrono::milliseconds timeout);
PulseResult<std::vector<PulseSourceInfo>> list_sources(PulseConnection& c,
                                                       std::chrono::milliseconds timeout);
// PA_ERR_NOENTITY when there is no such device.
PulseResult<PulseSourceInfo> get_source(PulseConnection& c, const std::string& name,
                                        std::chrono::milliseconds timeout);
PulseResult<PulseSinkInfo> get_sink(PulseConnection& c, const std::string& name,
                                    std::chrono::milliseconds timeout);

}  // namespace norvu::platform
