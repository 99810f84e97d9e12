#include "zeph/auth/token_store.h"

namespace zeph::auth {

using StoreRows = std::map<std::string, std::string>;

boost::asio::awaitable<Result<StoreRows>> MemoryTokenStore::load(
    std::vector<std::string> keys) {
  ++loads;
  if (fail) co_return Result<StoreRows>::failure("store unavailable");
  StoreRows out;
  for (auto& k : keys) {
    if (auto it = rows.find(k); it != rows.end()) out.emplace(k, it->second);
  }
  co_return out;
}

boost::asio::awaitable<Result<Done>> MemoryTokenStore::save(Rows new_rows) {
  ++saves;
  if (fail) co_return Result<Done>::failure("store unavailable");
  for (auto& [k, v] : new_rows) rows[k] = v;
  co_return Done{};
}

boost::asio::awaitable<Result<Done>> MemoryTokenStore::remove(std::vector<std::string> keys) {
  ++removes;
  if (fail) co_return Result<Done>::failure("store unavailable");
  for (auto& k : keys) rows.erase(k);
  co_return Done{};
}

}  // namespace zeph::auth
