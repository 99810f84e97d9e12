// WebSocket frames from a fuzz input, for the targets that feed a connection what its peer
// sends (the backend's server side, the desktop's client side), and what the reading side
// must make of them when every frame is one a well-behaved peer sends.
//
// Input frames: a byte of FIN, RSV and opcode; a byte whose bit 7 breaks the peer's masking
// rule (an unmasked frame from a client, a masked one from a server) and whose low bits are
// the length (126: 2 bytes of length follow; 127: 4 bytes, written as the 8-byte form); the
// payload (fewer bytes when the input ends, the header still saying the length given).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_ws {

struct Message {
  bool is_text;
  std::string data;
};

struct Expected {
  std::vector<Message> messages;  // completed while the frames were well-behaved
  bool exact = false;             // every frame was: nothing else may arrive
  int close_code = 1006;          // when exact
  std::string close_reason;       // when exact
};

// The sending side and what the reading side allows.
struct Peer {
  bool is_client;                           // a client masks its frames
  std::size_t limit;                        // the largest message read
  bool close_inside_message;                // a close frame may end a fragmented message
  bool (*valid_utf8)(std::string_view);     // the reader's UTF-8 rule
};

// Close codes a peer may send (RFC 6455 7.4).
inline bool peer_close_code(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
         (code >= 3000 && code <= 4999);
}

// Valid UTF-8 up to an end that may still be completed: the start of one character is left
// over, as when a fragment of a text ends inside a character.
inline bool utf8_so_far(std::string_view s, bool (*valid)(std::string_view)) {
  for (std::size_t cut = 0; cut <= 3 && cut <= s.size(); ++cut) {
    if (!valid(s.substr(0, s.size() - cut))) continue;
    const std::string_view tail = s.substr(s.size() - cut);
    if (tail.empty()) return true;
    const auto lead = static_cast<unsigned char>(tail[0]);
    const std::size_t need = lead >= 0xc2 && lead <= 0xdf   ? 2
                             : lead >= 0xe0 && lead <= 0xef ? 3
                             : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                            : 0;
    if (need <= tail.size()) continue;
    bool ok = true;
    for (std::size_t i = 1; i < tail.size(); ++i) {
      const auto c = static_cast<unsigned char>(tail[i]);
      unsigned lo = 0x80, hi = 0xbf;
      if (i == 1 && lead == 0xe0) lo = 0xa0;
      if (i == 1 && lead == 0xed) hi = 0x9f;
      if (i == 1 && lead == 0xf0) lo = 0x90;
      if (i == 1 && lead == 0xf4) hi = 0x8f;
      ok = ok && c >= lo && c <= hi;
    }
    if (ok) return true;
  }
  return false;
}

// Writes the input's frames into `wire` and works out what the reader must get.
inline Expected encode(std::string_view in, const Peer& peer, std::string& wire) {
  Expected e;
  bool modelled = true;
  std::optional<Message> partial;
  auto take = [&](std::size_t n) {
    auto piece = in.substr(0, n);
    in.remove_prefix(piece.size());
    return piece;
  };
  while (!in.empty()) {
    const auto b0 = static_cast<unsigned char>(in[0]);
    if (in.size() < 2) {
      wire += take(1);
      modelled = false;
      break;
    }
    const auto b1 = static_cast<unsigned char>(in[1]);
    in.remove_prefix(2);
    const bool rule_broken = b1 & 0x80;
    const bool masked = peer.is_client != rule_broken;
    const unsigned form = b1 & 0x7f;
    std::uint64_t length = form;
    std::string header(1, static_cast<char>(b0));
    header += static_cast<char>((masked ? 0x80 : 0) | form);
    if (form == 126 || form == 127) {
      const auto ext = take(form == 126 ? 2 : 4);
      length = 0;
      for (unsigned char c : ext) length = length << 8 | c;
      for (int i = form == 126 ? 1 : 7; i >= 0; --i)
        header += static_cast<char>((length >> (8 * i)) & 0xff);
    }
    static constexpr unsigned char kKey[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (masked) header.append(reinterpret_cast<const char*>(kKey), 4);
    const std::string payload(take(length));
    wire += header;
    for (std::size_t i = 0; i < payload.size(); ++i)
      wire += static_cast<char>(payload[i] ^ (masked ? kKey[i % 4] : 0));
    if (!modelled) continue;

    const bool fin = b0 & 0x80;
    const unsigned rsv = b0 & 0x70;
    const unsigned opcode = b0 & 0x0f;
    const bool minimal =
        form < 126 || (form == 126 && length >= 126) || (form == 127 && length > 0xffff);
    if (rule_broken || rsv || !minimal || payload.size() != length) {
      modelled = false;
      continue;
    }
    if (opcode >= 8) {  // control frames
      if (!fin || length > 125 || opcode > 10) {
        modelled = false;
        continue;
      }
      if (opcode == 8) {
        if (partial && !peer.close_inside_message) {
          modelled = false;
          continue;
        }
        if (payload.empty()) {
          e.close_code = 1005;
        } else {
          const unsigned code = static_cast<unsigned char>(payload[0]) << 8 |
                                static_cast<unsigned char>(payload[1 % payload.size()]);
          if (payload.size() < 2 || !peer_close_code(code) ||
              !peer.valid_utf8(std::string_view(payload).substr(2))) {
            modelled = false;
            continue;
          }
          e.close_code = static_cast<int>(code);
          e.close_reason = payload.substr(2);
        }
        e.exact = true;
        // The reader reads nothing after a close: the rest still goes out.
        wire += in;
        return e;
      }
      continue;  // ping, pong
    }
    if (opcode == 1 || opcode == 2) {
      if (partial) {
        modelled = false;
        continue;
      }
      partial = Message{opcode == 1, payload};
    } else if (opcode == 0) {
      if (!partial) {
        modelled = false;
        continue;
      }
      partial->data += payload;
    } else {
      modelled = false;
      continue;
    }
    // A text is checked as it arrives: a fragment may end inside a character, the message not.
    const bool text_ok = !partial->is_text || (fin ? peer.valid_utf8(partial->data)
                                                   : utf8_so_far(partial->data, peer.valid_utf8));
    if (partial->data.size() > peer.limit || !text_ok) {
      modelled = false;
      continue;
    }
    if (fin) {
      e.messages.push_back(std::move(*partial));
      partial.reset();
    }
  }
  e.exact = modelled && !partial;
  e.close_code = 1006;
  return e;
}

}  // namespace fuzz_ws
