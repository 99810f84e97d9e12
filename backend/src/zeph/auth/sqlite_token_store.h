// The token rows in the service's store: the `appsetting` table reached through the shared
// engine, off the event loop. Store failures come back as the Result's error text. Replaced
// and removed rows leave nothing readable in the database file: freed content is zeroed, the
// write-ahead log emptied after each write, and the file rebuilt once when protected rows
// replace the plain rows of an earlier version.
#pragma once

#include <functional>

#include "zeph/auth/token_store.h"

namespace zeph {
class Engine;
}

namespace zeph::auth {

class SqliteTokenStore : public TokenStore {
 public:
  // `engine` gives the store's engine, or null before the store is open (start-up makes it
  // after the routes are registered).
  explicit SqliteTokenStore(std::function<Engine*()> engine) : engine_(std::move(engine)) {}

  boost::asio::awaitable<Result<std::map<std::string, std::string>>> load(
      std::vector<std::string> keys) override;
  boost::asio::awaitable<Result<Done>> save(Rows rows) override;
  boost::asio::awaitable<Result<Done>> remove(std::vector<std::string> keys) override;

 private:
  std::function<Engine*()> engine_;
};

}  // namespace zeph::auth
