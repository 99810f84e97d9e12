// A message's header as it goes on the wire, written by Beast's serializer into a flat
// buffer: the header and a string body can then leave in one gathered write, which costs a
// fraction of the serializer's own composed write for a small message.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include <array>
#include <string>

namespace zeph {

// The header of `msg` (start line, fields, the blank line) into `out`.
template <bool isRequest, class Body, class Fields>
void serialize_header(boost::beast::http::message<isRequest, Body, Fields>& msg, std::string& out) {
  out.clear();
  boost::beast::http::serializer<isRequest, Body, Fields> sr(msg);
  sr.split(true);
  boost::beast::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      const std::size_t n = boost::beast::buffer_bytes(buffers);
      const std::size_t at = out.size();
      out.resize(at + n);
      boost::asio::buffer_copy(boost::asio::buffer(out.data() + at, n), buffers);
      sr.consume(n);
    });
  }
}

// The header text and a string body, as one buffer sequence.
inline std::array<boost::asio::const_buffer, 2> wire_buffers(const std::string& header,
                                                            const std::string& body) {
  return {boost::asio::buffer(header), boost::asio::buffer(body)};
}

}  // namespace zeph
