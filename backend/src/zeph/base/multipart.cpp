#include "zeph/base/multipart.h"

#include <boost/beast/http/rfc7230.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "zeph/base/text.h"

namespace zeph::multipart {

namespace {

std::string header_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

// A parameter value as received: a quoted-string loses its quotes and backslash escapes.
std::string unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return to_lower(a) == to_lower(b); }

// The parameters after the first ";" of a header value ("form-data; name=...").
template <typename F>
void each_param(std::string_view value, F f) {
  auto semi = value.find(';');
  if (semi == std::string_view::npos) return;
  for (auto const& p : boost::beast::http::param_list(value.substr(semi))) {
    f(std::string_view(p.first.data(), p.first.size()), unquote({p.second.data(), p.second.size()}));
  }
}

}  // namespace

std::string make_boundary() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("random source failed");
  std::string out = "zeph-";
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

std::string content_type(const std::string& boundary) {
  return "multipart/form-data; boundary=" + boundary;
}

std::string build(const std::vector<OutPart>& parts, const std::string& boundary) {
  std::size_t size = 0;
  for (const auto& p : parts) size += p.data.size() + p.name.size() + 256;
  std::string out;
  out.reserve(size + boundary.size() + 8);
  for (const auto& p : parts) {
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + header_safe(p.name) + "\"";
    if (p.filename) {
      out += "; filename=\"" + header_safe(*p.filename) + "\"\r\n";
      out += "Content-Type: " +
             header_safe(p.content_type.empty() ? "application/octet-stream" : p.content_type);
    }
    out += "\r\n\r\n";
    out.append(p.data);
    out += "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

std::optional<std::string> boundary_of(std::string_view header) {
  auto semi = header.find(';');
  if (!iequals(trim(header.substr(0, semi)), "multipart/form-data")) return std::nullopt;
  std::optional<std::string> boundary;
  each_param(header, [&](std::string_view name, std::string value) {
    if (iequals(name, "boundary") && !value.empty() && value.size() <= 70) boundary = std::move(value);
  });
  return boundary;
}

Result<std::vector<Part>> parse(std::string_view body, std::string_view boundary) {
  using R = Result<std::vector<Part>>;
  const std::string delimiter = "--" + std::string(boundary);
  // The first delimiter may follow a preamble; every later one starts a line.
  std::size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return R::failure("multipart body without its boundary");
  const std::string next_delimiter = "\r\n" + delimiter;
  std::vector<Part> parts;
  pos += delimiter.size();
  while (true) {
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    // Rest of the delimiter line (transport padding allowed), then the part's headers.
    auto eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return R::failure("multipart body ends inside a delimiter");
    if (!trim(body.substr(pos, eol - pos)).empty()) return R::failure("malformed multipart delimiter");
    pos = eol + 2;
    auto headers_end = body.find("\r\n\r\n", pos);
    const bool no_headers = body.substr(pos, 2) == "\r\n";
    if (!no_headers && headers_end == std::string_view::npos)
      return R::failure("multipart part without the end of its headers");
    std::string_view headers = no_headers ? std::string_view() : body.substr(pos, headers_end - pos);
    pos = no_headers ? pos + 2 : headers_end + 4;

    Part part;
    bool disposition = false;
    while (!headers.empty()) {
      auto line_end = headers.find("\r\n");
      std::string_view line = headers.substr(0, line_end);
      headers = line_end == std::string_view::npos ? std::string_view() : headers.substr(line_end + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return R::failure("malformed multipart part header");
      auto name = trim(line.substr(0, colon));
      auto value = trim(line.substr(colon + 1));
      if (iequals(name, "content-disposition")) {
        if (!iequals(trim(value.substr(0, value.find(';'))), "form-data"))
          return R::failure("multipart part that is not form-data");
        disposition = true;
        each_param(value, [&](std::string_view key, std::string v) {
          if (iequals(key, "name"))
            part.name = std::move(v);
          else if (iequals(key, "filename"))
            part.filename = std::move(v);
        });
      } else if (iequals(name, "content-type")) {
        part.content_type = std::string(value);
      }
    }
    if (!disposition) return R::failure("multipart part without Content-Disposition");

    auto end = body.find(next_delimiter, pos);
    if (end == std::string_view::npos) return R::failure("multipart body ends inside a part");
    part.data = body.substr(pos, end - pos);
    parts.push_back(std::move(part));
    pos = end + next_delimiter.size();
  }
}

}  // namespace zeph::multipart
