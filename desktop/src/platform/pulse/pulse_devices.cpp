#include "platform/pulse/pulse_devices.h"

#include <pulse/def.h>
#include <pulse/introspect.h>

namespace norvu::platform {
namespace {

// What an introspection callback collects; lives on the waiting thread's stack until the
// operation has finished or been cancelled.
template <typename T>
struct Collector {
  PulseMainLoop* loop;
  std::vector<T> items;
  bool done = false;
  bool failed = false;
};

PulseSourceInfo to_source(const pa_source_info& i) {
  PulseSourceInfo out;
  out.name = i.name ? i.name : "";
  if (i.description) out.description = i.description;
  out.is_monitor = i.monitor_of_sink != PA_INVALID_INDEX;
  out.spec = i.sample_spec;
  out.map = i.channel_map;
  return out;
}

// Loop thread.
void on_source(pa_context*, const pa_source_info* info, int eol, void* user_data) {
  auto* c = static_cast<Collector<PulseSourceInfo>*>(user_data);
  if (eol != 0) {
    c->failed = eol < 0;
    c->done = true;
    c->loop->signal();
    return;
  }
  if (info) c->items.push_back(to_source(*info));
}

// Loop thread.
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user_data) {
  auto* c = static_cast<Collector<PulseSinkInfo>*>(user_data);
  if (eol != 0) {
    c->failed = eol < 0;
    c->done = true;
    c->loop->signal();
    return;
  }
  if (!info) return;
  PulseSinkInfo out;
  out.name = info->name ? info->name : "";
  out.monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
  out.spec = info->sample_spec;
  out.map = info->channel_map;
  c->items.push_back(std::move(out));
}

// Loop thread.
void on_server(pa_context*, const pa_server_info* info, void* user_data) {
  auto* c = static_cast<Collector<PulseServerNames>*>(user_data);
  if (info) {
    PulseServerNames names;
    if (info->default_sink_name) names.default_sink = info->default_sink_name;
    if (info->default_source_name) names.default_source = info->default_source_name;
    c->items.push_back(std::move(names));
  }
  c->done = true;
  c->loop->signal();
}

// Runs one operation to its end; the error code when it did not deliver.
template <typename T>
int finish(PulseConnection& c, pa_operation* raw, Collector<T>& collector,
           std::chrono::milliseconds timeout) {
  if (!raw) return c.last_error();
  PulseOperationPtr op(raw);
  if (!c.wait_operation(op.get(), timeout) && !collector.done)
    return c.alive() ? PA_ERR_TIMEOUT : c.last_error();
  if (collector.failed) return c.last_error();
  return 0;
}

}  // namespace

PulseResult<PulseServerNames> get_server_names(PulseConnection& c, std::chrono::milliseconds timeout) {
  Collector<PulseServerNames> collector{&c.loop(), {}};
  const int err =
      finish(c, pa_context_get_server_info(c.context(), &on_server, &collector), collector, timeout);
  if (err != 0) return PulseResult<PulseServerNames>::fail(err);
  if (collector.items.empty()) return PulseResult<PulseServerNames>::fail(PA_ERR_NODATA);
  return {std::move(collector.items.front()), {}};
}

PulseResult<std::vector<PulseSourceInfo>> list_sources(PulseConnection& c,
                                                       std::chrono::milliseconds timeout) {
  Collector<PulseSourceInfo> collector{&c.loop(), {}};
  const int err =
      finish(c, pa_context_get_source_info_list(c.context(), &on_source, &collector), collector, timeout);
  if (err != 0) return PulseResult<std::vector<PulseSourceInfo>>::fail(err);
  return {std::move(collector.items), {}};
}

PulseResult<PulseSourceInfo> get_source(PulseConnection& c, const std::string& name,
                                        std::chrono::milliseconds timeout) {
  Collector<PulseSourceInfo> collector{&c.loop(), {}};
  const int err = finish(c, pa_context_get_source_info_by_name(c.context(), name.c_str(), &on_source, &collector),
                         collector, timeout);
  if (err != 0) return PulseResult<PulseSourceInfo>::fail(err);
  if (collector.items.empty()) return PulseResult<PulseSourceInfo>::fail(PA_ERR_NOENTITY);
  return {std::move(collector.items.front()), {}};
}

PulseResult<PulseSinkInfo> get_sink(PulseConnection& c, const std::string& name,
                                    std::chrono::milliseconds timeout) {
  Collector<PulseSinkInfo> collector{&c.loop(), {}};
  const int err = finish(c, pa_context_get_sink_info_by_name(c.context(), name.c_str(), &on_sink, &collector),
                         collector, timeout);
  if (err != 0) return PulseResult<PulseSinkInfo>::fail(err);
  if (collector.items.empty()) return PulseResult<PulseSinkInfo>::fail(PA_ERR_NOENTITY);
  return {std::move(collector.items.front()), {}};
}

}  // namespace norvu::platform
