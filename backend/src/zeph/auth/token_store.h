// Where the sign-in token rows live: a small seam between the sign-in client and the
// service's store, so that the client's decisions are tested without a database.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zeph/base/result.h"

namespace zeph::auth {

using Rows = std::vector<std::pair<std::string, std::string>>;

using zeph::Done;

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The rows among `keys` that exist (one read).
  virtual boost::asio::awaitable<Result<std::map<std::string, std::string>>> load(
      std::vector<std::string> keys) = 0;
  // Inserts or updates every row, all in one transaction.
  virtual boost::asio::awaitable<Result<Done>> save(Rows rows) = 0;
  // Deletes the rows, all in one transaction.
  virtual boost::asio::awaitable<Result<Done>> remove(std::vector<std::string> keys) = 0;
};

// Rows in memory, for tests and benchmarks; `fail` makes every call fail.
class MemoryTokenStore : public TokenStore {
 public:
  std::map<std::string, std::string> rows;
  bool fail = false;
  int loads = 0, saves = 0, removes = 0;

  boost::asio::awaitable<Result<std::map<std::string, std::string>>> load(
      std::vector<std::string> keys) override;
  boost::asio::awaitable<Result<Done>> save(Rows rows) override;
  boost::asio::awaitable<Result<Done>> remove(std::vector<std::string> keys) override;
};

}  // namespace zeph::auth
