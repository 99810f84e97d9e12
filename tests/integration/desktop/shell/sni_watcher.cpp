#include "integration/desktop/shell/sni_watcher.h"

#include <future>

#include "support/test_env.h"

namespace norvu::test {

namespace {

constexpr char kWatcherXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg name="service" type="s" direction="in"/>
    </method>
    <method name="RegisterStatusNotifierHost">
      <arg name="service" type="s" direction="in"/>
    </method>
  </interface>
</node>)xml";

std::string take_error(GError* err) {
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

}  // namespace

SniWatcher::SniWatcher(const std::string& bus_address) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<std::string> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, bus_address, &ready] {
    g_main_context_push_thread_default(context_);
    serve(bus_address);
    ready.set_value(error_);
    if (error_.empty()) g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  started.wait();
}

void SniWatcher::serve(const std::string& address) {
  GError* err = nullptr;
  bus_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus_) {
    error_ = "cannot reach the bus: " + take_error(err);
    return;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, &err);
  if (!node) {
    error_ = take_error(err);
    return;
  }
  static const GDBusInterfaceVTable vtable{on_method, nullptr, nullptr, {}};
  object_id_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher",
                                                 node->interfaces[0], &vtable, this, nullptr, &err);
  g_dbus_node_info_unref(node);
  if (!object_id_) {
    error_ = take_error(err);
    return;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (!reply) {
    error_ = take_error(err);
    return;
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  if (answer != 1) error_ = "the watcher's name is taken";
}

SniWatcher::~SniWatcher() {
  // Queued on the loop's own context, so that it also ends a loop that has not begun yet.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  if (thread_.joinable()) thread_.join();
  if (bus_) {
    if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    // Closing the connection gives the name up: items see the watcher go.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void SniWatcher::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                           const gchar* method, GVariant* params,
                           GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<SniWatcher*>(data);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    Item item;
    // A service that is an object path lives on the caller's connection.
    if (service[0] == '/') item = {sender, service};
    else item = {service, "/StatusNotifierItem"};
    std::lock_guard lock(self->mu_);
    self->items_.push_back(std::move(item));
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

std::vector<SniWatcher::Item> SniWatcher::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

bool SniWatcher::wait_for_items(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return items().size() >= count; }, timeout);
}

Variant SniWatcher::call(const std::string& bus_name, const std::string& path,
                         const std::string& iface, const std::string& method, GVariant* params,
                         std::string& error_text) const {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, bus_name.c_str(), path.c_str(),
                                                iface.c_str(), method.c_str(), params, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (!reply) error_text = take_error(err);
  return Variant(reply);
}

Variant SniWatcher::property(const Item& item, const std::string& iface, const std::string& name,
                             std::string& error_text) const {
  Variant boxed = call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", iface.c_str(), name.c_str()), error_text);
  if (!boxed) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(boxed.get(), "(v)", &value);
  return Variant(value);
}

}  // namespace norvu::test
