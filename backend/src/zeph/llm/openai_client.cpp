#include "zeph/llm/openai_client.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include "zeph/base/log.h"

#include <utility>

#include "zeph/base/text.h"
#include "zeph/llm/sse.h"

namespace zeph::llm {
namespace json = boost::json;
namespace asio = boost::asio;

namespace {

bool iequals(std::string_view a, std::string_view b) { return to_lower(a) == to_lower(b); }

// The most of an error answer's body kept for the failure text.
constexpr std::size_t kErrorBodyLimit = 2000;
// The most of a streamed answer read before giving up on it.
constexpr std::size_t kStreamLimit = 32 * 1024 * 1024;

std::string error_message(const json::value& error) {
  if (auto* o = error.if_object()) {
    if (auto* m = o->if_contains("message"); m && m->is_string()) return std::string(m->get_string());
  }
  return json::serialize(error);
}

}  // namespace

std::string sanitize_utf8(std::string_view text) {
  return replace_invalid_utf8(text, "?", /*surrogates_whole=*/true);
}

json::value deep_sanitize(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      return json::value(sanitize_utf8(value.get_string()));
    case json::kind::array: {
      json::array out;
      out.reserve(value.get_array().size());
      for (const auto& item : value.get_array()) out.push_back(deep_sanitize(item));
      return out;
    }
    case json::kind::object: {
      json::object out;
      for (const auto& [key, item] : value.get_object()) out[key] = deep_sanitize(item);
      return out;
    }
    default:
      return value;
  }
}

void take_stream_event(std::string_view data, StreamedReply& reply) {
  if (reply.done || !reply.error.empty()) return;
  data = trim(data);
  if (data.empty()) return;
  if (data == "[DONE]") {
    reply.done = true;
    return;
  }
  boost::system::error_code ec;
  json::value chunk = json::parse(data, ec);
  if (ec) {
    reply.error = "bad stream chunk: " + ec.message();
    return;
  }
  auto* o = chunk.if_object();
  if (!o) return;
  if (auto* error = o->if_contains("error"); error && !error->is_null()) {
    reply.error = "stream error: " + error_message(*error);
    return;
  }
  auto* choices = o->if_contains("choices");
  if (!choices || !choices->is_array() || choices->get_array().empty()) return;
  auto* first = choices->get_array().front().if_object();
  if (!first) return;
  if (auto* reason = first->if_contains("finish_reason"); reason && reason->is_string()) {
    reply.finish_reason = std::string(reason->get_string());
  }
  auto* delta = first->if_contains("delta");
  if (!delta || !delta->is_object()) return;
  if (auto* content = delta->get_object().if_contains("content"); content && content->is_string()) {
    reply.content.append(content->get_string());
  }
}

OpenAIClient::OpenAIClient(std::string api_key, std::string base_url, AuthHeaders auth_headers)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      auth_headers_(std::move(auth_headers)) {}

asio::awaitable<Result<std::string>> OpenAIClient::complete(std::string model,
                                                            json::array messages,
                                                            double temperature, int max_tokens) {
  json::object body;
  body["model"] = model;
  body["messages"] = deep_sanitize(messages);
  body["temperature"] = temperature;
  body["max_tokens"] = max_tokens;
  body["stream"] = true;

  http_client::Headers extra;
  if (auth_headers_) extra = co_await auth_headers_();
  http_client::Request req;
  req.method = "POST";
  req.url = base_url_ + "/chat/completions";
  req.timeout = kTimeout;
  http_client::set_json_body(req, body);
  req.headers.emplace_back("Accept", "text/event-stream");
  bool has_authorization = false;
  for (auto& [name, value] : extra) {
    if (iequals(name, "authorization")) has_authorization = true;
    req.headers.emplace_back(name, value);
  }
  if (!has_authorization) req.headers.emplace_back("Authorization", "Bearer " + api_key_);

  // The stream is read as it comes; an error answer's body is kept for the failure text.
  StreamedReply reply;
  SseReader reader([&reply](std::string_view data) { take_stream_event(data, reply); });
  std::string head;
  std::size_t received = 0;
  req.on_chunk = [&](std::string_view piece) {
    received += piece.size();
    if (received > kStreamLimit) return false;
    if (head.size() < kErrorBodyLimit) head.append(piece.substr(0, kErrorBodyLimit - head.size()));
    reader.feed(piece);
    return true;
  };

  auto res = co_await http_client::fetch(std::move(req));
  if (!res) {
    if (received > kStreamLimit) co_return Result<std::string>::failure("streamed answer too large");
    co_return Result<std::string>::failure("Connection error: " + res.error());
  }
  if (res->is_error()) {
    co_return Result<std::string>::failure("Error code: " + std::to_string(res->status) + " - " +
                                           valid_utf8(trim(head)));
  }
  reader.finish();
  if (reader.overflowed()) co_return Result<std::string>::failure("streamed answer line too long");
  if (!reply.error.empty()) co_return Result<std::string>::failure(reply.error);

  std::string text(trim_unicode(reply.content));
  if (text.empty()) {
    SPDLOG_WARN(
        "OpenAIClient.complete: empty content from Tuvren (model={}, finish_reason={}). Likely "
        "the model is not in this org's Brimo deployment.",
        model, reply.finish_reason.value_or("None"));
  }
  co_return text;
}

}  // namespace zeph::llm
