// The page's HTTP request bridge: backend_request on one thread per request, its answer
// streamed to the page as head, chunk, end or error records (HttpStreamEvent).
//
// Threads: backend_request runs on the page's command thread and only starts the request
// thread; everything else runs on that thread, which alone sends the request's events and
// reads on in the body only once its channel has room (core/events.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "core/events.h"
#include "core/result.h"
#include "net_bridge/backend_gate.h"

namespace norvu::net_bridge {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kHttpChunkMax = 16384;

// With a gate, a request whose connection leads to the gate's port on a loopback address is
// sent only while the gate is open; otherwise the page gets an error and nothing is sent.
Result<void> backend_request(std::string method, std::string url, HeaderPairs headers,
                             std::optional<std::vector<std::uint8_t>> body,
                             core::EventChannelPtr on_event, BackendGate gate = {});

struct BackendRequest {
  std::string method;
  std::string url;
  HeaderPairs headers;
  std::optional<std::vector<std::uint8_t>> body;
  core::EventChannelPtr on_event;
  BackendGate gate;
};

// Performs one request and sends its events; returns when the last one is sent.
void backend_stream_thread(BackendRequest request);

// The head's header list from the answer's header lines in arrival order: lower-case names,
// without transfer-encoding, content-encoding and content-length; each line carries the value
// of the first line of its name, trimmed; lines whose value is not tab or printable ASCII are
// left out.
HeaderPairs answer_header_list(const HeaderPairs& lines);

// True for the request headers the bridge leaves out: host, connection, content-length.
bool is_dropped_request_header(std::string_view name);

// The records, "kind" first. A chunk, the bulk of a stream, comes as its JSON text:
// {"kind":"chunk","data":[0,9,10,127,255]}.
boost::json::value http_head_event(unsigned status, const HeaderPairs& headers);
std::string http_chunk_text(const std::uint8_t* data, std::size_t size);
boost::json::value http_end_event();
boost::json::value http_error_event(std::string_view message);

}  // namespace norvu::net_bridge
