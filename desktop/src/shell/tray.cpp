#include "shell/tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cmath>
#include <memory>

#include "core/product.h"
#include "shell/shell.h"

namespace norvu::shell {

namespace fs = std::filesystem;

namespace {

constexpr int kIconSize = 256;

// Tray order: un-minimise, show, set focus.
void bring_main_forward(Shell& shell) { (void)shell.bring_forward("main", true); }

// Our own icon: a green disc with a white ring on a transparent ground, 256 x 256 RGBA.
GdkPixbuf* make_icon() {
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize);
  if (!pix) return nullptr;
  guchar* px = gdk_pixbuf_get_pixels(pix);
  const int stride = gdk_pixbuf_get_rowstride(pix);
  const double c = (kIconSize - 1) / 2.0;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      guchar* p = px + y * stride + x * 4;
      const double d = std::sqrt((x - c) * (x - c) + (y - c) * (y - c));
      const bool disc = d <= 124, ring = d >= 70 && d <= 88;
      p[0] = ring ? 255 : 34;
      p[1] = ring ? 255 : 197;
      p[2] = ring ? 255 : 94;
      p[3] = disc ? 255 : 0;
    }
  }
  return pix;
}

struct Tray {
  AppIndicator* indicator = nullptr;
  ~Tray() {
    if (indicator) g_object_unref(indicator);
  }
};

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

Result<void> create_tray(Shell& shell, const std::optional<std::filesystem::path>& runtime_dir) {
  // The indicator speaks to the panel over the session bus.
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string text = err ? err->message : "no session bus";
    if (err) g_error_free(err);
    return error(text);
  }
  g_object_unref(bus);

  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : tray_menu_items()) {
    GtkWidget* w = item.id.empty() ? gtk_separator_menu_item_new()
                                   : gtk_menu_item_new_with_label(item.text.c_str());
    if (!w) return error("cannot make menu item " + item.id);
    gtk_widget_set_sensitive(w, item.enabled);
    if (!item.id.empty()) {
      gtk_widget_set_name(w, item.id.c_str());
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         handle_tray_menu(*static_cast<Shell*>(data),
                                          gtk_widget_get_name(GTK_WIDGET(mi)));
                       }),
                       &shell);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);

  GdkPixbuf* icon = make_icon();
  if (!icon) return error("cannot make the tray image");
  // One folder per user, written again at every start (only the first instance gets here).
  if (!runtime_dir) return error("no private runtime folder for the tray image");
  const fs::path dir = *runtime_dir / (std::string(core::kIdentifier) + "-tray-" + std::to_string(::getuid()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path file = dir / "norvu-phone-main.png";
  gboolean saved = gdk_pixbuf_save(icon, file.c_str(), "png", &err, nullptr);
  g_object_unref(icon);
  if (!saved) {
    std::string text = err ? err->message : "cannot save the tray image";
    if (err) g_error_free(err);
    return error(text);
  }

  auto tray = std::make_shared<Tray>();
  // The image by its full path: the indicator (and its status-icon fallback) load the file.
  tray->indicator = app_indicator_new("norvu-phone-main", file.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray->indicator) return error("cannot make the tray icon");
  app_indicator_set_title(tray->indicator, std::string(core::kProductName).c_str());
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(tray->indicator, GTK_MENU(menu));
  // The indicator keeps the tray alive until the shell's clean-up releases the menu.
  g_object_set_data_full(G_OBJECT(menu), "norvu-tray", new std::shared_ptr<Tray>(tray),
                         [](gpointer p) { delete static_cast<std::shared_ptr<Tray>*>(p); });
  return {};
}

}  // namespace norvu::shell
