// A StatusNotifierWatcher of the tests' own on a given session bus: it owns
// org.kde.StatusNotifierWatcher on a connection of its own, serves it on a thread of its own
// and records every item that registers. call() reaches any object on that bus (an item, its
// exported menu) from the test's thread. Ending the object gives the name up.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvu::test {

struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, GVariantUnref>;

class SniWatcher {
 public:
  explicit SniWatcher(const std::string& bus_address);
  ~SniWatcher();
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Where a registered item lives: the bus name and the object path.
  struct Item {
    std::string bus_name, path;
  };
  std::vector<Item> items() const;
  bool wait_for_items(std::size_t count, std::chrono::milliseconds timeout) const;

  // A method call on the bus; null with `error_text` set when it fails.
  Variant call(const std::string& bus_name, const std::string& path, const std::string& iface,
               const std::string& method, GVariant* params, std::string& error_text) const;
  // A property of an object (through org.freedesktop.DBus.Properties.Get), unboxed.
  Variant property(const Item& item, const std::string& iface, const std::string& name,
                   std::string& error_text) const;

 private:
  void serve(const std::string& address);
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint object_id_ = 0;
  std::thread thread_;
  std::string error_;
  mutable std::mutex mu_;
  std::vector<Item> items_;
};

}  // namespace norvu::test
