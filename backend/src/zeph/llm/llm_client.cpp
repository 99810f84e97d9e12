#include "zeph/llm/llm_client.h"

#include "zeph/base/log.h"

#include <cctype>
#include <utility>

namespace zeph::llm {
namespace asio = boost::asio;

namespace {

std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

bool is_uuid(std::string_view text) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (text.size() == 32) {
    for (char c : text)
      if (!hex(c)) return false;
    return true;
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_here ? text[i] != '-' : !hex(text[i])) return false;
  }
  return true;
}

LlmClientCache::LlmClientCache(TuvrenAccess access) : access_(std::move(access)) {}

bool LlmClientCache::is_tuvren_proxy_available() const {
  return !access_.backend_url().empty() && access_.is_signed_in() &&
         non_empty(access_.cached_org_id()).has_value();
}

std::optional<std::string> LlmClientCache::get_tuvren_base_url() const {
  auto org_id = non_empty(access_.cached_org_id());
  std::string backend = access_.backend_url();
  if (!org_id || backend.empty() || !is_uuid(*org_id)) return std::nullopt;
  std::string url = http_client::strip_trailing_slashes(backend) + "/openai-proxy/" + *org_id;
  SPDLOG_DEBUG("Tuvren proxy base URL: {}", url);
  return url;
}

asio::awaitable<http_client::Headers> LlmClientCache::get_tuvren_auth_headers() const {
  auto token = co_await access_.supabase_token();
  if (!token || token->empty()) {
    SPDLOG_WARN("Tuvren auth: no Supabase JWT available");
    co_return http_client::Headers{};
  }
  co_return http_client::Headers{{"Authorization", "Bearer " + *token}};
}

Result<std::shared_ptr<OpenAIClient>> LlmClientCache::get_llm_client(std::string_view model) {
  using R = Result<std::shared_ptr<OpenAIClient>>;
  if (!is_tuvren_proxy_available()) return R::failure(kProxyUnavailable);
  auto org_id = non_empty(access_.cached_org_id());
  if (!client_ || client_org_id_ != org_id) {
    auto base_url = get_tuvren_base_url();
    if (!base_url) return R::failure(kProxyUnavailable);
    AuthHeaders headers = [this]() { return get_tuvren_auth_headers(); };
    client_ = std::make_shared<OpenAIClient>(kProxyApiKey, *base_url, std::move(headers));
    client_org_id_ = org_id;
    SPDLOG_INFO("Tuvren LLM client initialized (org={}, model={}, base_url={})", *org_id, model,
                *base_url);
  }
  return client_;
}

asio::awaitable<Result<std::string>> LlmClientCache::complete(std::string model,
                                                              boost::json::array messages,
                                                              double temperature,
                                                              int max_tokens) {
  auto client = get_llm_client(model);
  if (!client) co_return Result<std::string>::failure(client.error());
  std::shared_ptr<OpenAIClient> held = client.value();  // kept while this call runs
  co_return co_await held->complete(std::move(model), std::move(messages), temperature,
                                    max_tokens);
}

}  // namespace zeph::llm
