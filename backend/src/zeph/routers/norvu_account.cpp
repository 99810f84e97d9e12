#include "zeph/routers/norvu_account.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include "zeph/base/log.h"

#include <stdexcept>

#include "zeph/app/app.h"
#include "zeph/base/multipart.h"
#include "zeph/base/text.h"
#include "zeph/hosted/limits.h"
#include "zeph/hosted/norvu_client.h"

namespace zeph::routers {

namespace asio = boost::asio;
namespace json = boost::json;
using hosted::Failure;
using http::Request;
using http::Response;
using http::Status;

namespace {

constexpr std::size_t kReprocessExcerptChars = 200;

Response not_connected() { return Response::error(Status::service_unavailable, "Norvu not connected"); }

// An id from the request path goes into upstream paths ("/files/reprocess/{id}") and row
// filters: "." and ".." are dot segments there, never ids, and would name another path.
bool is_dot_segment(std::string_view id) { return id == "." || id == ".."; }

// A text field of a row as it came: its text (also an empty one), or nothing when absent,
// null or not a text.
std::optional<std::string> row_field(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().as_string());
}

// A text field of a row: its text, or nothing when absent, null or empty.
std::optional<std::string> row_text(const json::object& o, std::string_view key) {
  auto text = row_field(o, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

bool empty_or_none(const std::optional<std::string>& s) { return !s || s->empty(); }

json::value text_or_null(const std::optional<std::string>& s) {
  return s ? json::value(*s) : json::value(nullptr);
}

// The first `n` characters (not bytes) of a text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::string valid = valid_utf8(text);
  std::size_t i = 0, chars = 0;
  while (i < valid.size() && chars < n) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++chars;
  }
  return valid.substr(0, std::min(i, valid.size()));
}

// An optional text field of a record: text or null; anything else does not fit the record.
Result<json::value> optional_text(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return json::value(nullptr);
  if (!it->value().is_string()) return Result<json::value>::failure(fmt::format("{} is not a text", key));
  return it->value();
}

// The organisation as the `Organisation` record: id and name required, the rest text or null,
// theme an object of two optional texts or null.
Result<json::object> organisation_record(const json::object& org) {
  using R = Result<json::object>;
  json::object out;
  for (const char* key : {"id", "name"}) {
    auto it = org.find(key);
    if (it == org.end() || !it->value().is_string())
      return R::failure(fmt::format("organisation {} is missing or not a text", key));
    out[key] = it->value();
  }
  for (const char* key : {"slug", "picture_url", "role", "primary_owner_user_id"}) {
    auto v = optional_text(org, key);
    if (!v) return R::failure(v.error());
    out[key] = std::move(v.value());
  }
  json::value theme = nullptr;
  if (auto it = org.find("theme"); it != org.end() && !it->value().is_null()) {
    if (!it->value().is_object()) return R::failure("theme is not an object");
    json::object t;
    for (const char* key : {"primary", "primaryForeground"}) {
      auto v = optional_text(it->value().as_object(), key);
      if (!v) return R::failure("theme " + v.error());
      t[key] = std::move(v.value());
    }
    theme = std::move(t);
  }
  out["theme"] = std::move(theme);
  return out;
}

asio::awaitable<Response> get_profile(App& app) {
  auto& client = app.norvu();
  if (!client.is_available()) co_return not_connected();
  auto profile = co_await client.get_profile();
  if (!profile) {
    SPDLOG_WARN("Failed to fetch Norvu profile: {}", profile.error().message);
    co_return Response::error(Status::bad_gateway, "Failed to fetch profile");
  }
  if (!profile.value()) co_return Response::error(Status::not_found, "Profile not found");
  const json::object& row = *profile.value();
  auto& auth = app.auth();

  // Texts of the row stay as they came, empty ones too; the fallbacks apply to empty ones.
  auto first_name = row_field(row, "first_name");
  auto last_name = row_field(row, "last_name");
  auto email = row_field(row, "email");
  if (empty_or_none(email) && !auth.email().empty()) email = auth.email();
  if (empty_or_none(first_name) && empty_or_none(last_name)) {
    std::string name = row_text(row, "name").value_or(auth.username());
    auto blank = name.find(' ');
    first_name = name.substr(0, blank);
    last_name.reset();
    if (blank != std::string::npos) last_name = name.substr(blank + 1);
  }
  co_return Response::json(json::object{{"first_name", text_or_null(first_name)},
                                        {"last_name", text_or_null(last_name)},
                                        {"email", text_or_null(email)},
                                        {"picture_url", text_or_null(row_field(row, "picture_url"))}});
}

asio::awaitable<Response> get_credits(App& app) {
  auto& client = app.norvu();
  if (!client.is_available()) co_return not_connected();
  auto credits = co_await client.get_credits();
  if (!credits) {
    SPDLOG_WARN("Failed to fetch credits: {}", credits.error().message);
    co_return Response::error(Status::bad_gateway, "Failed to fetch credits");
  }
  co_return Response::json(credits.value());
}

asio::awaitable<Response> get_organisation(App& app) {
  auto& client = app.norvu();
  if (!client.is_available()) co_return Response::json(json::object{{"organisation", nullptr}, {"connected", false}});
  const json::object none{{"organisation", nullptr}, {"connected", true}};
  auto org = co_await client.get_organisation();
  if (!org) {
    SPDLOG_WARN("Failed to fetch organisation: {}", org.error().message);
    co_return Response::json(none);
  }
  if (!org.value()) co_return Response::json(none);
  auto record = organisation_record(*org.value());
  if (!record) {
    SPDLOG_WARN("Failed to fetch organisation: {}", record.error());
    co_return Response::json(none);
  }
  co_return Response::json(json::object{{"organisation", std::move(record.value())}, {"connected", true}});
}

asio::awaitable<Response> list_organisations(App& app) {
  auto& client = app.norvu();
  auto empty = [](bool connected) {
    return json::object{{"organisations", json::array()},
                        {"active_org_id", nullptr},
                        {"personal_account", nullptr},
                        {"connected", connected}};
  };
  if (!client.is_available()) co_return Response::json(empty(false));
  auto orgs = co_await client.get_organizations();
  auto active = co_await client.get_org_id();
  if (!active) {
    SPDLOG_WARN("Failed to list organisations: {}", active.error().message);
    co_return Response::json(empty(true));
  }
  auto profile = co_await client.get_profile();
  if (!profile) {
    SPDLOG_WARN("Failed to list organisations: {}", profile.error().message);
    co_return Response::json(empty(true));
  }
  json::value personal = nullptr;
  if (profile.value()) {
    const json::object& p = *profile.value();
    auto field = [&](const char* key) {
      auto it = p.find(key);
      return it == p.end() ? json::value(nullptr) : it->value();
    };
    personal = json::object{{"id", field("id")}, {"name", field("name")}, {"email", field("email")},
                            {"picture_url", field("picture_url")}};
  }
  co_return Response::json(json::object{{"organisations", std::move(orgs)},
                                        {"active_org_id", text_or_null(active.value())},
                                        {"personal_account", std::move(personal)},
                                        {"connected", true}});
}

asio::awaitable<Response> create_organisation(App& app, Request& req) {
  http::Validator v;
  auto body = v.body_object(req);
  std::optional<std::string> name;
  if (body) name = v.field_text(*body, "name", /*required=*/true);
  if (!v.ok()) co_return v.response();
  auto& client = app.norvu();
  if (!client.is_available()) co_return not_connected();
  auto created = co_await client.create_organisation(*name);
  if (!created) {
    SPDLOG_ERROR("Failed to create organisation: {}", created.error().message);
    co_return Response::error(Status::internal_server_error, created.error().message);
  }
  co_return Response::json(json::object{{"ok", true}, {"data", std::move(created.value())}});
}

asio::awaitable<Response> switch_organisation(App& app, Request& req) {
  http::Validator v;
  auto body = v.body_object(req);
  std::optional<std::string> org_id;
  if (body) org_id = v.field_text(*body, "org_id", /*required=*/true);
  if (!v.ok()) co_return v.response();
  auto& client = app.norvu();
  if (!client.is_available()) co_return not_connected();
  auto switched = co_await client.switch_org(*org_id);
  if (!switched) {
    if (switched.error().kind == Failure::Kind::not_member)
      co_return Response::error(Status::bad_request, switched.error().message);
    throw std::runtime_error("switch_org: " + switched.error().message);
  }
  co_return Response::json(json::object{{"ok", true}, {"active_org_id", *org_id}});
}

// The "file_id" of a refused upload whose file is there already: {"detail": {"file_id": ...}}.
std::optional<std::string> existing_file_id(const Failure& f) {
  if (f.kind != Failure::Kind::http || f.status != 409) return std::nullopt;
  boost::system::error_code ec;
  auto v = json::parse(f.body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  auto detail = v.as_object().find("detail");
  if (detail == v.as_object().end() || !detail->value().is_object()) return std::nullopt;
  return row_text(detail->value().as_object(), "file_id");
}

asio::awaitable<Response> upload_doc(App& app, Request& req) {
  // The form first, as the route layer checks a body before the handler runs.
  http::Validator v;
  std::optional<multipart::Part> file;
  std::string origin = "chat";
  auto boundary = multipart::boundary_of(req.header("content-type").value_or(""));
  auto parts = boundary ? multipart::parse(req.body(), *boundary)
                        : Result<std::vector<multipart::Part>>::failure("not a multipart/form-data body");
  if (parts) {
    for (auto& p : parts.value()) {
      if (p.name == "file" && !file) file = p;
      if (p.name == "origin" && !p.filename) origin = std::string(p.data);
    }
  }
  if (!file || !file->filename) {
    v.add("missing", {"body", "file"}, "Field required");
    co_return v.response();
  }

  auto& client = app.norvu();
  if (!client.is_available()) co_return not_connected();
  auto org = co_await client.get_org_id();
  if (!org) throw std::runtime_error("get_org_id: " + org.error().message);
  if (!org.value()) co_return Response::error(Status::service_unavailable, "No Norvu organization found");

  const std::string filename = file->filename->empty() ? "upload" : *file->filename;
  const std::string content_type =
      file->content_type && !file->content_type->empty() ? *file->content_type : "application/octet-stream";
  auto uploaded = co_await client.docs_upload_file(*org.value(), filename, file->data, content_type, origin);
  if (!uploaded) {
    if (auto id = existing_file_id(uploaded.error()))
      co_return Response::json(json::object{{"file_id", *id}, {"filename", filename}});
    SPDLOG_ERROR("Tuvren upload failed for {}: {}", filename, uploaded.error().message);
    co_return Response::error(Status::bad_gateway, "Tuvren upload failed: " + uploaded.error().message);
  }
  std::optional<std::string> id;
  if (uploaded->is_object()) {
    id = row_text(uploaded->as_object(), "file_id");
    if (!id) id = row_text(uploaded->as_object(), "id");
  }
  if (!id) {
    SPDLOG_WARN("Upload response missing file_id: {}", json::serialize(uploaded.value()));
    co_return Response::error(Status::bad_gateway, "Upload succeeded but no file_id returned");
  }
  co_return Response::json(json::object{{"file_id", *id}, {"filename", filename}});
}

asio::awaitable<Response> reprocess_doc(App& app, Request& req) {
  const std::string file_id = req.path_params.at("file_id");
  if (is_dot_segment(file_id))
    co_return Response::error(Status::bad_request, "Invalid file_id: \".\" and \"..\" are not file ids");
  auto& client = app.norvu();
  if (!client.is_available()) co_return not_connected();
  std::string table = "/rest/v1/app_files";
  hosted::NorvuClient::QueryPairs filter{{"id", "eq." + file_id}};
  json::value status = json::object{{"status", json::object{{"step", "upload"},
                                                            {"status", "failed"},
                                                            {"progress", 0},
                                                            {"message", "reprocess requested"}}}};
  auto reset = co_await client.sb_patch(std::move(table), std::move(filter), std::move(status));
  if (!reset) SPDLOG_WARN("reprocess_doc: pre-reset failed for {}: {}", file_id, reset.error().message);

  auto res = co_await client.docs_reprocess_file(file_id);
  if (!res) throw std::runtime_error("reprocess_doc: " + res.error());
  if (res->is_error()) {
    const std::string text = first_chars(res->body, kReprocessExcerptChars);
    SPDLOG_ERROR("reprocess_doc: tuvren {} for {}: {}", res->status, file_id, text);
    co_return Response::error(Status::bad_gateway, "Tuvren reprocess failed: " + text);
  }
  boost::system::error_code ec;
  auto answer = json::parse(res->body, ec);
  if (ec) throw std::runtime_error("reprocess_doc: the Tuvren answer is not JSON");
  SPDLOG_INFO("reprocess_doc: reprocess triggered for {}", file_id);
  co_return Response::json(answer);
}

}  // namespace

void register_norvu_account(App& app) {
  auto& r = app.router;
  r.add({"GET"}, "/api/norvu/profile", [&app](Request&) { return get_profile(app); });
  r.add({"GET"}, "/api/norvu/credits", [&app](Request&) { return get_credits(app); });
  r.add({"GET"}, "/api/norvu/organisation", [&app](Request&) { return get_organisation(app); });
  r.add({"GET"}, "/api/norvu/organisations", [&app](Request&) { return list_organisations(app); });
  r.add({"POST"}, "/api/norvu/organisations/create",
        [&app](Request& req) { return create_organisation(app, req); });
  r.add({"POST"}, "/api/norvu/organisations/switch",
        [&app](Request& req) { return switch_organisation(app, req); });
  http::RouteOptions upload;
  upload.body_limit = hosted::kHostedUploadLimit;  // larger: 413 before the body is read
  upload.read_timeout = std::chrono::seconds(120);
  r.add({"POST"}, "/api/norvu/docs/upload", [&app](Request& req) { return upload_doc(app, req); }, upload);
  r.add({"POST"}, "/api/norvu/docs/{file_id}/reprocess",
        [&app](Request& req) { return reprocess_doc(app, req); });
}

}  // namespace zeph::routers
