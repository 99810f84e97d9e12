// The program's tray icon against a StatusNotifierWatcher of the test's own on the rig's
// session bus: the item registers and describes itself, its clicks and its exported menu act
// on window "main" and on the program, it registers again with a watcher that comes later;
// without a bus or a watcher the tray failure is logged and the program runs on.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "integration/desktop/shell/program_folders.h"
#include "integration/desktop/shell/sni_watcher.h"
#include "support/port_lock.h"

namespace norvu::test {
namespace {

using namespace std::chrono_literals;

constexpr char kItem[] = "org.kde.StatusNotifierItem";
constexpr char kMenu[] = "com.canonical.dbusmenu";

std::string string_of(const Variant& v) {
  return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)
             ? g_variant_get_string(v.get(), nullptr)
             : "<not a string>";
}

// One entry of the exported menu's top level.
struct MenuEntry {
  gint32 id = 0;
  std::string label, type;
  bool enabled = true;
};

std::vector<MenuEntry> menu_entries(GVariant* layout_reply) {
  std::vector<MenuEntry> entries;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout_reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    entries.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return entries;
}

TEST(TrayItem, RegistersClicksAndMenuActAndItRegistersAgain) {
  FixedPortsLock ports_lock(fixed_ports(), 150s);
  ASSERT_TRUE(ports_lock.ok()) << ports_lock.error();
  DisplayRig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  auto watcher = std::make_unique<SniWatcher>(rig.bus_address());
  ASSERT_TRUE(watcher->ok()) << watcher->error();
  ProgramFolders f;
  ChildProcess app(f.options(rig, {}));
  auto window = rig.wait_for_window(app.pid(), 60s);
  ASSERT_TRUE(window) << app.err();
  ASSERT_TRUE(watcher->wait_for_items(1, 30s)) << app.err();
  EXPECT_EQ(app.err().find("Failed to init tray"), std::string::npos) << app.err();
  const SniWatcher::Item item = watcher->items().front();
  std::string err;

  const std::map<std::string, std::string> texts = {{"Id", "norvu-phone-main"},
                                                     {"Title", "Norvu Phone"},
                                                     {"Category", "ApplicationStatus"},
                                                     {"Status", "Active"}};
  for (const auto& [name, want] : texts)
    EXPECT_EQ(string_of(watcher->property(item, kItem, name, err)), want) << name << err;
  Variant tooltip = watcher->property(item, kItem, "ToolTip", err);
  ASSERT_TRUE(tooltip) << err;
  ASSERT_TRUE(g_variant_is_of_type(tooltip.get(), G_VARIANT_TYPE("(sa(iiay)ss)")));
  const gchar* tip_title = nullptr;
  g_variant_get_child(tooltip.get(), 2, "&s", &tip_title);
  EXPECT_STREQ(tip_title, "Norvu Phone");
  Variant pixmaps = watcher->property(item, kItem, "IconPixmap", err);
  ASSERT_TRUE(pixmaps) << err;
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
  gint32 width = 0, height = 0;
  GVariant* pixels = nullptr;
  g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &pixels);
  EXPECT_EQ(width, 256);
  EXPECT_EQ(height, 256);
  EXPECT_EQ(g_variant_n_children(pixels), 256u * 256u * 4u);
  g_variant_unref(pixels);
  Variant is_menu = watcher->property(item, kItem, "ItemIsMenu", err);
  ASSERT_TRUE(is_menu) << err;
  EXPECT_FALSE(g_variant_get_boolean(is_menu.get())) << "a left click must not open the menu";
  Variant menu_path = watcher->property(item, kItem, "Menu", err);
  ASSERT_TRUE(menu_path && g_variant_is_of_type(menu_path.get(), G_VARIANT_TYPE_OBJECT_PATH)) << err;
  const std::string menu = g_variant_get_string(menu_path.get(), nullptr);

  auto hide = [&] {
    ASSERT_TRUE(rig.unmap(*window));
    ASSERT_TRUE(wait_until([&] { return !rig.viewable(*window); }, 10s));
  };
  auto click = [&](const char* method) {
    EXPECT_TRUE(watcher->call(item.bus_name, item.path, kItem, method, g_variant_new("(ii)", 5, 5), err))
        << method << ": " << err;
  };

  // The middle and the right button leave the window where it is; the left one brings it back.
  hide();
  click("SecondaryActivate");
  click("ContextMenu");
  EXPECT_FALSE(wait_until([&] { return rig.viewable(*window); }, 1500ms))
      << "only the left button brings the window forward";
  click("Activate");
  EXPECT_TRUE(wait_until([&] { return rig.viewable(*window); }, 10s)) << app.err();

  // The exported menu: the disabled header, a separator, then the two items.
  Variant layout = watcher->call(item.bus_name, menu, kMenu, "GetLayout",
                                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), err);
  ASSERT_TRUE(layout) << err;
  auto entries = menu_entries(layout.get());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].label, "Norvu Phone");
  EXPECT_FALSE(entries[0].enabled);
  EXPECT_EQ(entries[1].type, "separator");
  EXPECT_EQ(entries[2].label, "Open Norvu Phone");
  EXPECT_TRUE(entries[2].enabled);
  EXPECT_EQ(entries[3].label, "Quit Norvu Phone");
  EXPECT_TRUE(entries[3].enabled);
  auto choose = [&](const MenuEntry& e) {
    EXPECT_TRUE(watcher->call(item.bus_name, menu, kMenu, "Event",
                              g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), err))
        << e.label << ": " << err;
  };

  hide();
  choose(entries[0]);
  EXPECT_FALSE(wait_until([&] { return rig.viewable(*window); }, 1500ms)) << "the header does nothing";
  choose(entries[2]);
  EXPECT_TRUE(wait_until([&] { return rig.viewable(*window); }, 10s)) << app.err();

  // A watcher that takes the name over later (a panel that restarted) gets the item again.
  const std::string item_name = item.bus_name;
  watcher.reset();
  watcher = std::make_unique<SniWatcher>(rig.bus_address());
  ASSERT_TRUE(watcher->ok()) << watcher->error();
  ASSERT_TRUE(watcher->wait_for_items(1, 30s)) << app.err();
  EXPECT_EQ(watcher->items().front().bus_name, item_name);

  choose(entries[3]);
  auto status = app.wait(30s);
  ASSERT_TRUE(status) << "\"Quit Norvu Phone\" did not end the program";
  EXPECT_EQ(*status, 0) << app.err();
  EXPECT_EQ(watcher->items().size(), 1u);
}

TEST(TrayItem, WithoutBusOrWatcherTheFailureIsLoggedAndTheProgramRunsOn) {
  struct Case {
    const char* name;
    bool bus;
  };
  for (const Case c : {Case{"no session bus", false}, Case{"no watcher", true}}) {
    SCOPED_TRACE(c.name);
    FixedPortsLock ports_lock(fixed_ports(), 150s);
    ASSERT_TRUE(ports_lock.ok()) << ports_lock.error();
    DisplayRig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    ProgramFolders f;
    ChildOptions o = f.options(rig, {});
    if (!c.bus) o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (f.dir / "no-bus").string();
    ChildProcess app(o);
    ASSERT_TRUE(rig.wait_for_window(app.pid(), 60s)) << app.err();
    ASSERT_TRUE(app.wait_for_err("[NorvuPhone] Failed to init tray: ", 30s)) << app.err();
    // The set-up goes on past the tray.
    ASSERT_TRUE(app.wait_for_err("[NorvuPhone][deeplink] runtime register('norvu-phone')", 30s))
        << app.err();
    auto window = rig.wait_for_window(app.pid(), 10s);
    ASSERT_TRUE(window);
    ASSERT_TRUE(rig.request_close(*window));
    EXPECT_EQ(app.wait(30s), 0) << app.err();
  }
}

}  // namespace
}  // namespace norvu::test
