#include "shell/tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>

#include "core/product.h"
#include "shell/shell.h"

namespace norvu::shell {

namespace {

constexpr int kIconSize = 256;
constexpr char kTrayId[] = "norvu-phone-main";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr int kCallTimeoutMs = 10000;

constexpr char kItemXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

// Tray order: un-minimise, show, set focus.
void bring_main_forward(Shell& shell) { (void)shell.bring_forward("main", true); }

// Our own icon: a green disc with a white ring on a transparent ground, 256 x 256, as the
// item's pixmap wants it: ARGB32 in network byte order.
GBytes* make_icon() {
  const gsize size = static_cast<gsize>(kIconSize) * kIconSize * 4;
  auto* px = static_cast<guchar*>(g_malloc(size));
  const double c = (kIconSize - 1) / 2.0;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      guchar* p = px + (static_cast<gsize>(y) * kIconSize + x) * 4;
      const double d = std::sqrt((x - c) * (x - c) + (y - c) * (y - c));
      const bool disc = d <= 124, ring = d >= 70 && d <= 88;
      p[0] = disc ? 255 : 0;
      p[1] = ring ? 255 : 34;
      p[2] = ring ? 255 : 197;
      p[3] = ring ? 255 : 94;
    }
  }
  return g_bytes_new_take(px, size);
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

std::string take_error(GError* err, const char* fallback) {
  if (err) g_dbus_error_strip_remote_error(err);
  std::string text = err ? err->message : fallback;
  if (err) g_error_free(err);
  return text;
}

// Everything the tray owns; made and destroyed on the event-loop thread.
struct Tray {
  Shell* shell = nullptr;
  GtkWidget* menu = nullptr;
  DbusmenuServer* menu_server = nullptr;
  GDBusConnection* bus = nullptr;
  GBytes* icon = nullptr;
  guint object_id = 0;
  std::string name;  // our bus name, once owned
  guint watch_id = 0;
  std::string watcher_owner;  // the unique name of the watcher we are registered with

  ~Tray() {
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (object_id) g_dbus_connection_unregister_object(bus, object_id);
    if (!name.empty())
      g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ReleaseName",
                             g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                             -1, nullptr, nullptr, nullptr);
    if (menu_server) g_object_unref(menu_server);
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    if (icon) g_bytes_unref(icon);
    if (bus) g_object_unref(bus);
  }

  GVariant* call(const char* dest, const char* path, const char* iface, const char* method,
                 GVariant* params, const char* reply_type, std::string& error_text) const {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, dest, path, iface, method, params, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err);
    if (!reply) error_text = take_error(err, "no answer");
    return reply;
  }

  // Shows the menu at the pointer's place (x, y on the screen), as a right click would.
  void popup_menu(int x, int y) const {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkWindow* root = gdk_get_default_root_window();
    if (!pointer || !root) return;
    GdkEvent* event = gdk_event_new(GDK_BUTTON_RELEASE);
    event->button.window = GDK_WINDOW(g_object_ref(root));
    event->button.time = GDK_CURRENT_TIME;
    event->button.button = GDK_BUTTON_SECONDARY;
    event->button.x = event->button.x_root = x;
    event->button.y = event->button.y_root = y;
    gdk_event_set_device(event, pointer);
    const GdkRectangle at{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), root, &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, event);
    gdk_event_free(event);
  }
};

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  const std::string_view m(method);
  // Answered first: the caller (the panel) never waits for the window.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (m == "Activate") {
    handle_tray_click(*tray->shell, {TrayEventKind::kClick, MouseButton::kLeft, ButtonState::kUp});
  } else if (m == "SecondaryActivate") {
    handle_tray_click(*tray->shell, {TrayEventKind::kClick, MouseButton::kMiddle, ButtonState::kUp});
  } else if (m == "ContextMenu") {
    handle_tray_click(*tray->shell, {TrayEventKind::kClick, MouseButton::kRight, ButtonState::kUp});
    gint32 x = 0, y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    tray->popup_menu(x, y);
  }
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError** error, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  const std::string_view p(property);
  const std::string product(core::kProductName);
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(kTrayId);
  if (p == "Title") return g_variant_new_string(product.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconPixmap") {
    GVariant* bytes = g_variant_new_from_bytes(G_VARIANT_TYPE("ay"), tray->icon, TRUE);
    GVariant* pixmap = g_variant_new("(ii@ay)", kIconSize, kIconSize, bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
  }
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
  if (p == "IconName" || p == "IconThemePath" || p == "OverlayIconName" ||
      p == "AttentionIconName" || p == "AttentionMovieName")
    return g_variant_new_string("");
  if (p == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), product.c_str(), "");
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// A watcher that took the name over after ours went away (a panel that restarted): register
// with it too. The answer is not awaited; a watcher that refuses leaves no tray to show.
void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  if (tray->watcher_owner == owner) return;
  tray->watcher_owner = owner;
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", tray->name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
                         nullptr, nullptr);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<Tray*>(data)->watcher_owner.clear();
}

Result<void> build_menu(Tray& tray) {
  tray.menu = gtk_menu_new();
  if (!tray.menu) return error("cannot make the tray menu");
  g_object_ref_sink(tray.menu);
  for (const auto& item : tray_menu_items()) {
    GtkWidget* w = item.id.empty() ? gtk_separator_menu_item_new()
                                   : gtk_menu_item_new_with_label(item.text.c_str());
    if (!w) return error("cannot make menu item " + item.id);
    gtk_widget_set_sensitive(w, item.enabled);
    if (!item.id.empty() && item.enabled) {
      gtk_widget_set_name(w, item.id.c_str());
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         handle_tray_menu(*static_cast<Tray*>(data)->shell,
                                          gtk_widget_get_name(GTK_WIDGET(mi)));
                       }),
                       &tray);
    }
    gtk_widget_show(w);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray.menu), w);
  }
  tray.menu_server = dbusmenu_server_new(kMenuPath);
  DbusmenuMenuitem* root = dbusmenu_gtk_parse_menu_structure(tray.menu);
  if (!tray.menu_server || !root) {
    if (root) g_object_unref(root);
    return error("cannot export the tray menu");
  }
  dbusmenu_server_set_root(tray.menu_server, root);
  g_object_unref(root);
  return {};
}

Result<void> publish(Tray& tray) {
  GError* err = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &err);
  if (!node) return error(take_error(err, "bad item description"));
  static const GDBusInterfaceVTable vtable{on_method, on_get_property, nullptr, {}};
  tray.object_id = g_dbus_connection_register_object(
      tray.bus, kItemPath, g_dbus_node_info_lookup_interface(node, kItemInterface), &vtable, &tray,
      nullptr, &err);
  g_dbus_node_info_unref(node);
  if (!tray.object_id) return error(take_error(err, "cannot export the tray icon"));

  static std::atomic<int> serial{0};
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                           std::to_string(++serial);
  std::string text;
  GVariant* owned = tray.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "RequestName",
                              g_variant_new("(su)", name.c_str(), 4u /* do not queue */), "(u)",
                              text);
  if (!owned) return error("cannot take the name " + name + ": " + text);
  guint32 answer = 0;
  g_variant_get(owned, "(u)", &answer);
  g_variant_unref(owned);
  if (answer != 1 /* primary owner */) return error("the name " + name + " is taken");
  tray.name = name;

  // The watcher's present owner, so that the watch below does not register twice with it.
  GVariant* owner = tray.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetNameOwner",
                              g_variant_new("(s)", kWatcherName), "(s)", text);
  if (!owner) return error(std::string("no ") + kWatcherName + " on the session bus (" + text + ")");
  const gchar* unique = nullptr;
  g_variant_get(owner, "(&s)", &unique);
  tray.watcher_owner = unique;
  g_variant_unref(owner);
  GVariant* registered = tray.call(kWatcherName, kWatcherPath, kWatcherName,
                                   "RegisterStatusNotifierItem",
                                   g_variant_new("(s)", name.c_str()), nullptr, text);
  if (!registered) return error(std::string(kWatcherName) + " did not take the tray icon: " + text);
  g_variant_unref(registered);
  tray.watch_id = g_bus_watch_name_on_connection(tray.bus, kWatcherName,
                                                 G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 on_watcher_appeared, on_watcher_vanished, &tray,
                                                 nullptr);
  return {};
}

}  // namespace

std::vector<TrayMenuItem> tray_menu_items() {
  return {{"header", "Norvu Phone", false},
          {"", "", true},
          {"open-main", "Open Norvu Phone", true},
          {"quit", "Quit Norvu Phone", true}};
}

void handle_tray_menu(Shell& shell, std::string_view id) {
  if (id == "quit") shell.exit(0);
  else if (id == "open-main") bring_main_forward(shell);
}

void handle_tray_click(Shell& shell, const TrayEvent& e) {
  if (e.kind == TrayEventKind::kClick && e.button == MouseButton::kLeft &&
      e.state == ButtonState::kUp)
    bring_main_forward(shell);
}

Result<void> create_tray(Shell& shell) {
  auto tray = std::make_shared<Tray>();
  tray->shell = &shell;
  // The menu's export finds the bus by itself: make sure there is one first.
  GError* err = nullptr;
  tray->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!tray->bus) return error(take_error(err, "no session bus"));
  if (auto r = build_menu(*tray); !r) return r;
  tray->icon = make_icon();
  if (auto r = publish(*tray); !r) return r;
  shell.on_cleanup([tray]() mutable { tray.reset(); });
  return {};
}

}  // namespace norvu::shell
