// multipart/form-data (RFC 7578): building a body for an outgoing request, and reading the
// parts of an incoming one. Reading does not copy: each part's data is a view into the body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeph/base/result.h"

namespace zeph::multipart {

// One part of a body to send. A part with a file name is a file (with its content type).
struct OutPart {
  std::string name;
  std::string_view data;  // must stay valid until build() returns
  std::optional<std::string> filename;
  std::string content_type;  // files only; "application/octet-stream" when empty
};

// A fresh random boundary.
std::string make_boundary();
// The Content-Type header value for `boundary`.
std::string content_type(const std::string& boundary);
// The whole body. Names and file names have '"', CR and LF written as %22, %0D and %0A,
// as browsers do, so that no value can end its header line.
std::string build(const std::vector<OutPart>& parts, const std::string& boundary);

// One part of a received body.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string_view data;  // a view into the body given to parse()
};

// The boundary of a "multipart/form-data; boundary=..." header value, or nothing.
std::optional<std::string> boundary_of(std::string_view content_type_header);
// The parts of `body`; a failure names what is wrong with it.
Result<std::vector<Part>> parse(std::string_view body, std::string_view boundary);

}  // namespace zeph::multipart
