// The hosted-database proxy's rules for what it passes on, as pure functions over text: the
// upstream addresses, which request and response headers go through and how, and the query
// of the realtime connection without its "token" pairs. No I/O here (the fuzz target links
// this file alone).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeph::hosted {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// NORVU_SUPABASE_URL without its trailing "/" characters.
std::string http_base(std::string_view supabase_url);
// The HTTP base with "https://" turned into "wss://" and "http://" into "ws://"; any other
// base unchanged.
std::string ws_base(std::string_view http_base);

// Request headers kept back (lower-case names): the backend token, what the outgoing client
// sets itself for the upstream connection, and the fields that belong to the page's
// connection alone (hop-by-hop: Connection, Keep-Alive, Proxy-Connection, TE, Upgrade) or to
// a proxy (Proxy-Authorization, Expect).
bool is_dropped_request_header(std::string_view lower_name);
// Response headers kept back (lower-case names): those that described the upstream body or
// connection, which the page's answer no longer has, the hop-by-hop fields, and every CORS
// field ("access-control-..."): only the service's own CORS layer writes those.
bool is_dropped_response_header(std::string_view lower_name);
// The lower-case field names that the Connection fields of `headers` list (RFC 9110 7.6.1):
// they too end at this hop.
std::vector<std::string> connection_options(const HeaderList& headers);

// The headers sent upstream: every request header but the dropped ones and those its
// Connection fields list, names in lower case, one entry per name holding its last value (in
// the order names first appeared).
HeaderList upstream_request_headers(const HeaderList& request_headers);
// The headers of the page's answer: every upstream header but the dropped ones and those its
// Connection fields list, names in lower case, one entry per name with the values joined by ", " (in the order names first
// appeared). Set-Cookie is the exception: its values cannot be joined, each stays a line.
HeaderList page_response_headers(const HeaderList& upstream_headers);

// The query without every pair whose (decoded) key is `key`. The other pairs stay as they
// came, in order; empty ones are left out.
std::string query_without(std::string_view query, std::string_view key);
// The query as sent without the pairs whose key is `key` and whose value is `value`, both
// read as the route layer reads a query (percent-encoding and "+" for a blank undone). Every
// other byte stays, empty pairs and their "&" included.
std::string query_without_pair(std::string_view query, std::string_view key,
                               std::string_view value);

// base + "/" + path, then "?" + query when there is one.
std::string upstream_http_url(std::string_view base, std::string_view path,
                              std::string_view query);
// ws base + "/realtime/v1/websocket", then "?" + the query without its "token" pairs when
// any pair is left.
std::string upstream_realtime_url(std::string_view ws_base, std::string_view query);

}  // namespace zeph::hosted
