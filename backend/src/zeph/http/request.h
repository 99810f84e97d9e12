// What an HTTP handler sees and answers. A handler is a coroutine on the event loop:
//
//   asio::awaitable<Response> handler(Request& req);
//
// Request: method, path (percent-decoded), raw target, path parameters, the parsed query,
// headers (any letter case) and the body. Response: JSON, HTML, text, redirects, or any
// status with the {"detail": text} body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeph::http {

namespace beast_http = boost::beast::http;
using Status = beast_http::status;

// The query string, decoded into (key, value) pairs in arrival order.
class Query {
 public:
  Query() = default;
  explicit Query(std::vector<std::pair<std::string, std::string>> items)
      : items_(std::move(items)) {}
  // The last value of a key (as most frameworks do), or nothing.
  std::optional<std::string> get(std::string_view key) const;
  std::vector<std::string> all(std::string_view key) const;
  bool has(std::string_view key) const { return get(key).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  beast_http::request<beast_http::string_body> raw;  // the message as read
  std::string method;                                // "GET", "POST" ...
  std::string path;                                  // percent-decoded, without the query
  std::string raw_path;                              // as sent, without the query
  std::string query_string;                          // as sent, without "?"
  Query query;
  std::map<std::string, std::string> path_params;  // {name} -> value (decoded)
  boost::asio::ip::tcp::endpoint client;

  // A header's value, name in any letter case; nothing when absent.
  std::optional<std::string_view> header(std::string_view name) const;
  const std::string& body() const { return raw.body(); }
  std::string target() const { return std::string(raw.target()); }
};

struct Response {
  Status status = Status::ok;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  // Kept until the answer has been written (for example the body's share of a memory budget).
  std::shared_ptr<void> hold;

  static Response json(const boost::json::value& v, Status status = Status::ok);
  static Response html(std::string html, Status status = Status::ok);
  static Response text(std::string text, Status status = Status::ok);
  static Response redirect(std::string location, Status status = Status::temporary_redirect);
  // {"detail": text}
  static Response error(Status status, std::string_view detail);
  // {"detail": [ ... ]} with status 422
  static Response validation(const boost::json::array& errors);
  Response& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Collects validation failures in the usual 422 "detail" list form:
//   {"type": ..., "loc": ["query", "limit"], "msg": ..., "input": ...}
// Use it in a handler, then `if (!v.ok()) co_return v.response();`.
class Validator {
 public:
  // How strictly a body is read; the defaults suit records whose fields are all optional.
  struct Rules {
    // A null field is a value like any other, checked against the field's type (only the
    // `*_or_null` fields take it); off, null counts as absent.
    bool null_is_a_value = false;
    // A text may hold an escaped lone surrogate ("\ud800", as JavaScript writes one): it is
    // kept in the three-byte form (ED A0..BF 80..BF) for the sender to replace; off, such a
    // body is not JSON.
    bool lone_surrogates = false;
  };
  Validator() = default;
  explicit Validator(Rules rules) : rules_(rules) {}

  bool ok() const { return errors_.empty(); }
  Response response() const;
  const boost::json::array& errors() const { return errors_; }
  void add(std::string_view type, boost::json::array loc, std::string_view msg,
           boost::json::value input = nullptr);

  // Query keys. Absent optional keys give nothing; absent required keys add "missing".
  std::optional<std::string> query_text(const Request& req, std::string_view key,
                                        bool required = false);
  std::optional<long long> query_int(const Request& req, std::string_view key,
                                     bool required = false);
  std::optional<bool> query_bool(const Request& req, std::string_view key, bool required = false);

  // The body as a JSON object: an empty body adds "missing" (when required), a body that is
  // not JSON adds "json_invalid", a non-object adds "model_attributes_type".
  std::optional<boost::json::object> body_object(const Request& req, bool required = true);
  // Fields of a JSON body object. Absent gives nothing (when not required), and so does null
  // unless the rules make it a value. `at` is
  // where the object lies, for objects nested in the body (for example
  // {"body", "transcript", 0}); empty means the body itself.
  std::optional<std::string> field_text(const boost::json::object& o, std::string_view key,
                                        bool required = false,
                                        const boost::json::array& at = {});
  // A text field that may also be null (nothing either way).
  std::optional<std::string> field_text_or_null(const boost::json::object& o,
                                                std::string_view key,
                                                const boost::json::array& at = {});
  std::optional<bool> field_bool(const boost::json::object& o, std::string_view key,
                                 bool required = false, const boost::json::array& at = {});
  std::optional<long long> field_int(const boost::json::object& o, std::string_view key,
                                     bool required = false, const boost::json::array& at = {});
  // A list field; anything else adds "list_type".
  std::optional<boost::json::array> field_list(const boost::json::object& o, std::string_view key,
                                               bool required = false,
                                               const boost::json::array& at = {});
  // A text field that must be one of `choices`; anything else adds "literal_error".
  std::optional<std::string> field_choice(const boost::json::object& o, std::string_view key,
                                          std::initializer_list<std::string_view> choices,
                                          bool required = false,
                                          const boost::json::array& at = {});
  // An item of a list that must be an object of the record `record` (named in the message);
  // anything else adds "model_type". `at` is the item's location.
  std::optional<boost::json::object> item_object(const boost::json::value& item,
                                                 std::string_view record,
                                                 const boost::json::array& at);

 private:
  const boost::json::value* present(const boost::json::object& o, std::string_view key,
                                    bool required, const boost::json::array& at,
                                    bool nullable = false);
  // A text value, or "string_type" for anything else (nothing when `v` is null).
  std::optional<std::string> text_value(const boost::json::value* v, const boost::json::array& at,
                                        std::string_view key);
  Rules rules_;
  boost::json::array errors_;
};

}  // namespace zeph::http
