#include "shell/shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <boost/json.hpp>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/product.h"
#include "shell/csp.h"
#include "shell/embedded.h"
#include "shell/main_loop_queue.h"
#include "shell/page_backlog.h"
#include "shell/page_json.h"

namespace norvu::shell {

namespace json = boost::json;
using core::eprintln;

namespace {

struct GObjectDeleter {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

// A random key that only the top-level document's injected script knows.
std::string make_ipc_key() {
  guint32 words[4];
  for (auto& w : words) w = g_random_int();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", words[0], words[1], words[2], words[3]);
  return buf;
}

[[maybe_unused]] bool is_json_text(std::string_view text) {
  boost::system::error_code ec;
  json::parse(text, ec);
  return !ec;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

}  // namespace

// A window and its web view; touched on the main thread only, except `alive` and
// `generation`, which other threads read to decide whether a send can still arrive.
struct WindowState {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<bool> alive{true};
  std::atomic<unsigned> generation{0};  // bumped when a new document is committed
  std::function<void()> on_close;
};

// The lifetime rule: whatever may run after the Shell is gone (work dispatched to the main loop,
// callbacks handed to commands and to GTK or WebKit signals) holds a weak reference to the Impl
// and does nothing once it cannot lock it or the shell has stopped; none holds a raw Shell,
// Impl or window pointer.
struct Shell::Impl {
  ShellConfig config;
  std::thread::id main_thread = std::this_thread::get_id();  // the thread that built the shell
  std::string ipc_key = make_ipc_key();
  GPtr<WebKitWebContext> context;
  GMainLoop* loop = nullptr;
  std::map<std::string, std::shared_ptr<WindowState>> windows;  // main thread
  std::atomic<bool> running{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> restart{false};
  std::atomic<int> exit_code{0};
  std::optional<std::string> setup_failure;  // main thread
  Shell* owner = nullptr;  // main thread; null once the Shell is destroyed
  std::shared_ptr<core::AppHandle> handle;
  std::weak_ptr<Impl> self;
  MainLoopQueue queue;  // what dispatch() hands to the main loop
  std::vector<std::function<void()>> cleanups;  // main thread
  // The channel messages queued or handed to the web view and not yet run by the page.
  std::shared_ptr<PageBacklog> backlog = PageBacklog::make();

  // GTK and WebKit are called on the main loop's thread only (checked in debug builds).
  void assert_main_thread() const {
    assert(std::this_thread::get_id() == main_thread && "shell call off the main loop's thread");
  }
  void dispatch(std::function<void()> fn);
  // Runs fn(Impl&) on the main loop while the shell still exists and has not stopped. fn is
  // kept as it is inside the one function the queue holds: one allocation per call.
  template <typename Fn>
  static void dispatch_alive(const std::weak_ptr<Impl>& weak, Fn fn) {
    auto impl = weak.lock();
    if (!impl) return;
    impl->dispatch([weak, fn = std::move(fn)]() mutable {
      auto impl = weak.lock();
      if (impl && !impl->stopped) fn(*impl);
    });
  }
  void eval(const std::shared_ptr<WindowState>& w, const std::string& script) {
    assert_main_thread();
    if (w->alive && w->view)
      webkit_web_view_evaluate_javascript(w->view, script.data(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
  }
  // The same for a script whose bytes are held in the backlog: they are given back once the
  // page has run it (or the web view has dropped it).
  void eval(const std::shared_ptr<WindowState>& w, const std::string& script, PageBacklog::Hold hold) {
    assert_main_thread();
    if (!w->alive || !w->view) return;
    webkit_web_view_evaluate_javascript(
        w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          GError* err = nullptr;
          if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &err))
            g_object_unref(value);
          if (err) g_error_free(err);
          delete static_cast<PageBacklog::Hold*>(data);
        },
        new PageBacklog::Hold(std::move(hold)));
  }
  // The origins whose documents are the page: the application origin and the configured ones.
  std::vector<std::string> page_origins() const;
  bool is_page_url(std::string_view url) const;
  bool trusted(WebKitWebView* view) const;
  static void open_externally(const std::string& url);
  void on_script_message(const std::shared_ptr<WindowState>& w, const std::string& text);
  void answer(const std::shared_ptr<WindowState>& w, unsigned generation, json::value id,
              Result<json::value> result);
  void quit(int code) {
    assert_main_thread();
    exit_code = code;
    if (loop && g_main_loop_is_running(loop)) g_main_loop_quit(loop);
  }
};

namespace {

class ShellHandle final : public core::AppHandle {
 public:
  explicit ShellHandle(std::weak_ptr<Shell::Impl> impl) : impl_(std::move(impl)) {}
  bool emit_all(std::string_view event, const json::value& payload) override {
    auto impl = impl_.lock();
    if (!impl || impl->stopped) return false;
    std::string script = "window.__NORVU__&&window.__NORVU__.__event(" +
                         json::serialize(json::value(json::string(event))) + "," +
                         json::serialize(payload) + ")";
    Shell::Impl::dispatch_alive(impl, [script = std::move(script)](Shell::Impl& impl) {
      for (auto& [label, w] : impl.windows) impl.eval(w, script);
    });
    return true;
  }

 private:
  std::weak_ptr<Shell::Impl> impl_;
};

class PageChannel final : public core::EventChannel {
 public:
  PageChannel(std::weak_ptr<Shell::Impl> impl, std::weak_ptr<WindowState> window,
              unsigned generation, std::int64_t id)
      : impl_(std::move(impl)), window_(std::move(window)), generation_(generation), id_(id) {}
  bool send(const json::value& message) override { return send_text(json::serialize(message)); }

  bool send_text(std::string json_text) override {
    auto impl = impl_.lock();
    auto w = window_.lock();
    if (!impl || !w || !w->alive || w->generation != generation_ || impl->stopped) return false;
    // The text becomes part of a script: only whole JSON values may come this way.
    assert(is_json_text(json_text) && "a channel message that is not JSON text");
    std::string script = channel_script(id_, json_text);
    json_text = std::string();
    auto hold = impl->backlog->hold(account_, script.size());
    unsigned generation = generation_;
    Shell::Impl::dispatch_alive(
        impl, [w, generation, script = std::move(script), hold = std::move(hold)](Shell::Impl& impl) {
          if (w->generation == generation) impl.eval(w, script, hold);
        });
    return true;
  }

  void when_room(std::function<void()> fn) override {
    auto impl = impl_.lock();
    if (!impl) return fn();
    impl->backlog->when_room(
        account_,
        // (A shell that stops closes the backlog, which runs every waiter.)
        [impl = impl_, window = window_, generation = generation_] {
          auto w = window.lock();
          return impl.expired() || !w || !w->alive || w->generation != generation;
        },
        std::move(fn));
  }

 private:
  std::weak_ptr<Shell::Impl> impl_;
  std::weak_ptr<WindowState> window_;
  unsigned generation_;
  std::int64_t id_;
  std::shared_ptr<PageBacklog::Account> account_ = std::make_shared<PageBacklog::Account>();
};

// The weak reference a GTK or WebKit signal handler gets as its data, freed with the handler.
template <typename T>
gpointer new_weak(const std::shared_ptr<T>& target) {
  return new std::weak_ptr<T>(target);
}
template <typename T>
void free_weak(gpointer data, GClosure*) {
  delete static_cast<std::weak_ptr<T>*>(data);
}
template <typename T>
std::shared_ptr<T> lock_weak(gpointer data) {
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer user_data) {
  auto impl = lock_weak<Shell::Impl>(user_data);
  if (!impl) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_CLOSED, "the shell has ended");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const std::string path_text = page_path_of_request(webkit_uri_scheme_request_get_path(request));
  const char* path = path_text.c_str();
  auto file = serve_page_file(path_text);
  if (!file) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* body = new std::string(std::move(file->body));
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      body->data(), static_cast<gssize>(body->size()), [](gpointer) {}));
  // The bytes live as long as the stream.
  g_object_set_data_full(G_OBJECT(stream.get()), "norvu-body", body,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  GPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
  webkit_uri_scheme_response_set_content_type(response.get(),
                                              std::string(mime_type_for(file->path)).c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              impl->config.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

std::string channel_script(std::int64_t channel_id, std::string_view json_text) {
  static constexpr std::string_view kCall = "window.__NORVU__&&window.__NORVU__.__channel(";
  const std::string id = std::to_string(channel_id);
  std::string script;
  script.reserve(kCall.size() + id.size() + json_text.size() + 2);
  script.append(kCall).append(id).append(1, ',').append(json_text).append(1, ')');
  return script;
}

void Shell::Impl::dispatch(std::function<void()> fn) { queue.post(std::move(fn)); }

std::vector<std::string> Shell::Impl::page_origins() const {
  std::vector<std::string> origins{std::string(kAppOrigin)};
  for (const auto& origin : config.trusted_origins) {
    std::string_view o(origin);
    while (!o.empty() && o.back() == '/') o.remove_suffix(1);
    origins.emplace_back(o);
  }
  return origins;
}

bool Shell::Impl::is_page_url(std::string_view u) const {
  for (const auto& origin : page_origins()) {
    if (u.size() > origin.size() && u.substr(0, origin.size()) == origin &&
        u[origin.size()] == '/')
      return true;
  }
  return false;
}

bool Shell::Impl::trusted(WebKitWebView* view) const {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && is_page_url(uri);
}

void Shell::Impl::open_externally(const std::string& url) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    eprintln(std::string("[NorvuPhone] failed to open link: ") + (err ? err->message : "unknown"));
    if (err) g_error_free(err);
  }
}

void Shell::Impl::answer(const std::shared_ptr<WindowState>& w, unsigned generation, json::value id,
                         Result<json::value> result) {
  json::value payload = result ? result.value() : json::value(json::string(result.error()));
  std::string script = "window.__NORVU__&&window.__NORVU__.__resolve(" + json::serialize(id) + "," +
                       (result ? "true" : "false") + "," + json::serialize(payload) + ")";
  dispatch_alive(self, [w, generation, script = std::move(script)](Impl& impl) {
    if (w->generation == generation) impl.eval(w, script);
  });
}

void Shell::Impl::on_script_message(const std::shared_ptr<WindowState>& w, const std::string& text) {
  if (!trusted(w->view)) return;
  boost::system::error_code ec;
  json::value msg = parse_page_json(text, ec);
  if (ec || !msg.is_object()) return;
  auto& obj = msg.get_object();
  auto* key = obj.if_contains("key");
  if (!key || !key->is_string() || key->get_string() != ipc_key) return;
  auto* kind = obj.if_contains("kind");
  if (!kind || !kind->is_string()) return;

  if (kind->get_string() == "open") {
    auto* url = obj.if_contains("url");
    if (!url || !url->is_string() || !is_openable_url(url->get_string())) return;
    open_externally(std::string(url->get_string()));
    return;
  }
  auto* id = obj.if_contains("id");
  if (kind->get_string() == "deep-link-current") {
    if (!id || !(id->is_int64() || id->is_uint64())) return;
    json::value urls;  // null when there are none
    if (config.current_deep_links) {
      json::array list;
      for (const auto& url : *config.current_deep_links) list.emplace_back(url);
      urls = std::move(list);
    }
    answer(w, w->generation, *id, std::move(urls));
    return;
  }
  if (kind->get_string() != "invoke") return;
  auto* command = obj.if_contains("command");
  if (!id || !(id->is_int64() || id->is_uint64()) || !command || !command->is_string()) return;

  unsigned generation = w->generation;
  std::weak_ptr<WindowState> weak = w;
  shell::Invocation inv;
  inv.command = std::string(command->get_string());
  if (auto* args = obj.if_contains("args")) inv.args = *args;
  inv.app = handle;
  inv.resolve_channel = [shell = self, weak, generation](const json::value& v) -> core::EventChannelPtr {
    if (!v.is_object()) return nullptr;
    auto* cid = v.get_object().if_contains("__norvuChannel");
    if (!cid || !cid->is_int64()) return nullptr;
    return std::make_shared<PageChannel>(shell, weak, generation, cid->get_int64());
  };
  inv.restart_app = [shell = self] {
    auto impl = shell.lock();
    if (!impl) return;
    impl->restart = true;
    // Unlike other dispatched work, the quit still runs once the shell has stopped.
    impl->dispatch([shell] {
      if (auto impl = shell.lock()) impl->quit(0);
    });
  };
  auto once = std::make_shared<std::atomic<bool>>(false);
  json::value call_id = *id;
  inv.respond = [self = self, w, generation, call_id, once](Result<json::value> r) {
    if (once->exchange(true)) return;
    if (auto impl = self.lock()) impl->answer(w, generation, call_id, std::move(r));
  };
  std::string name = inv.command;
  auto respond = inv.respond;
  bool handled = config.command_handler && config.command_handler(std::move(inv));
  if (!handled) respond(error(command_not_found_text(name)));
}

Shell::Shell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

Shell::~Shell() {
  impl_->assert_main_thread();
  impl_->stopped = true;
  impl_->owner = nullptr;
  auto cleanups = std::move(impl_->cleanups);
  for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
  for (auto& [label, w] : impl_->windows) {
    w->alive = false;
    if (w->window) gtk_widget_destroy(w->window);
    w->window = nullptr;
    w->view = nullptr;
  }
  impl_->windows.clear();
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  impl_->backlog->close();
}

Result<std::unique_ptr<Shell>> Shell::build(ShellConfig config) {
  if (!gtk_init_check(nullptr, nullptr)) return error("cannot open a display (GTK init failed)");
  auto impl = std::make_shared<Impl>();
  impl->self = impl;
  impl->config = std::move(config);
  WebKitWebsiteDataManager* manager = nullptr;
  if (impl->config.webview_data_dir) {
    std::string data = impl->config.webview_data_dir->string();
    std::string cache = (*impl->config.webview_data_dir / "cache").string();
    manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                              "base-cache-directory", cache.c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  impl->context.reset(webkit_web_context_new_with_website_data_manager(manager));
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(impl->context.get(), std::string(kAppScheme).c_str(),
                                         serve_scheme, new_weak(impl),
                                         [](gpointer data) { free_weak<Impl>(data, nullptr); });
  auto* security = webkit_web_context_get_security_manager(impl->context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                             std::string(kAppScheme).c_str());
  impl->loop = g_main_loop_new(nullptr, FALSE);
  impl->handle = std::make_shared<ShellHandle>(impl);
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

int Shell::run(const std::function<Result<void>(Shell&)>& setup,
               const std::function<void(RunEvent)>& on_event) {
  impl_->assert_main_thread();
  impl_->running = true;
  impl_->setup_failure.reset();
  // The set-up refers to this call's arguments: it runs only while this run() does.
  dispatch([weak = impl_->self, &setup, &on_event] {
    auto impl = weak.lock();
    if (!impl || !impl->owner || !impl->running || impl->setup_failure) return;
    auto r = setup(*impl->owner);
    if (!r) {
      eprintln("[NorvuPhone] error while running application: setup failed: " + r.error());
      impl->setup_failure = r.error();
    }
    if (impl->setup_failure) {
      if (g_main_loop_is_running(impl->loop)) g_main_loop_quit(impl->loop);
      return;
    }
    on_event(RunEvent::kReady);
  });
  g_main_loop_run(impl_->loop);
  impl_->running = false;
  if (impl_->setup_failure) {
    // Ended at once: no kExit, whatever else was still queued is dropped.
    impl_->stopped = true;
    impl_->backlog->close();
    return core::kFatalExitCode;
  }
  on_event(RunEvent::kExit);
  impl_->stopped = true;
  impl_->backlog->close();
  return impl_->exit_code;
}

void Shell::fail_setup(std::string reason) {
  impl_->assert_main_thread();
  impl_->setup_failure = std::move(reason);
}

const std::optional<std::string>& Shell::setup_failure() const { return impl_->setup_failure; }

Result<void> Shell::create_window(const WindowSettings& s) {
  impl_->assert_main_thread();
  if (impl_->windows.count(s.label)) return error("a window labelled " + s.label + " exists");
  auto w = std::make_shared<WindowState>();
  w->label = s.label;

  GPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  json::array origins;
  for (const auto& origin : impl_->page_origins()) origins.emplace_back(origin);
  const std::string origins_json = json::serialize(origins);
  for (const auto& source : s.document_start_scripts) {
    // The key only works in the page's own documents: the script checks its document's origin.
    std::string text = replace_all(source, "__NORVU_PAGE_ORIGINS__", origins_json);
    text = replace_all(text, "__NORVU_IPC_KEY__", impl_->ipc_key);
    WebKitUserScript* script =
        webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm.get(), script);
    webkit_user_script_unref(script);
  }
  if (!webkit_user_content_manager_register_script_message_handler(ucm.get(), "norvu"))
    return error("cannot register the page's message handler");

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                            impl_->context.get(), "user-content-manager",
                                            ucm.get(), nullptr));
  if (!view) return error("cannot create the web view");
  w->view = WEBKIT_WEB_VIEW(view);

  struct MessageCtx {
    std::weak_ptr<Shell::Impl> impl;
    std::weak_ptr<WindowState> window;
  };
  auto* ctx = new MessageCtx{impl_, w};
  g_signal_connect_data(
      ucm.get(), "script-message-received::norvu",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* c = static_cast<MessageCtx*>(data);
        auto impl = c->impl.lock();
        auto window = c->window.lock();
        if (!impl || impl->stopped || !window || !window->alive) return;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        char* text = jsc_value_to_string(value);
        std::string message(text ? text : "");
        g_free(text);
        impl->on_script_message(window, message);
      }),
      ctx, [](gpointer data, GClosure*) { delete static_cast<MessageCtx*>(data); },
      GConnectFlags(0));
  // The top-level document stays on the page's origins: a response for any other address is
  // refused before it becomes the document. New windows are never made; a link that asks for
  // one opens in the desktop's default handler when the user clicked it.
  g_signal_connect_data(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer data) -> gboolean {
        auto impl = lock_weak<Shell::Impl>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          auto* action = webkit_navigation_policy_decision_get_navigation_action(
              WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
          if (uri && webkit_navigation_action_is_user_gesture(action) && is_openable_url(uri))
            Shell::Impl::open_externally(uri);
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
        if (uri && impl && impl->is_page_url(uri)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }),
      new_weak(impl_), free_weak<Shell::Impl>, GConnectFlags(0));
  g_signal_connect_data(view, "load-changed",
                        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                          if (event != WEBKIT_LOAD_COMMITTED) return;
                          if (auto w = lock_weak<WindowState>(data)) w->generation++;
                        }),
                        new_weak(w), free_weak<WindowState>, GConnectFlags(0));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = window;
  gtk_window_set_title(GTK_WINDOW(window), s.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), s.width, s.height);
  GdkGeometry hints{};
  hints.min_width = s.min_width;
  hints.min_height = s.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(window), s.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window), s.resizable);
  if (!s.transparent) {
    GdkRGBA white{1, 1, 1, 1};
    webkit_web_view_set_background_color(w->view, &white);
  }
  gtk_container_add(GTK_CONTAINER(window), view);

  g_signal_connect_data(
      window, "delete-event",
      G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        if (auto w = lock_weak<WindowState>(data); w && w->on_close) w->on_close();
        return FALSE;  // the close goes on
      }),
      new_weak(w), free_weak<WindowState>, GConnectFlags(0));
  g_signal_connect_data(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                          auto state = lock_weak<WindowState>(data);
                          if (!state) return;
                          state->alive = false;
                          state->view = nullptr;
                          state->window = nullptr;
                        }),
                        new_weak(w), free_weak<WindowState>, GConnectFlags(0));

  webkit_web_view_load_uri(w->view, s.url.c_str());
  gtk_widget_show_all(window);
  impl_->windows[s.label] = w;
  return {};
}

void Shell::on_close_requested(const std::string& label, std::function<void()> handler) {
  impl_->assert_main_thread();
  auto it = impl_->windows.find(label);
  if (it != impl_->windows.end()) it->second->on_close = std::move(handler);
}

bool Shell::bring_forward(const std::string& label, bool show_before_focus) {
  impl_->assert_main_thread();
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end() || !it->second->alive || !it->second->window) return false;
  GtkWindow* window = GTK_WINDOW(it->second->window);
  gtk_window_deiconify(window);
  if (show_before_focus) gtk_widget_show(it->second->window);
  gtk_window_present(window);
  if (!show_before_focus) gtk_widget_show(it->second->window);
  return true;
}

void Shell::dispatch(std::function<void()> fn) { impl_->dispatch(std::move(fn)); }

void Shell::on_main_loop(std::function<void(Shell&)> fn) {
  Impl::dispatch_alive(impl_, [fn = std::move(fn)](Impl& impl) {
    if (impl.owner) fn(*impl.owner);
  });
}

void Shell::exit(int code) {
  // Like restart_app's quit, this one still runs once the shell has stopped.
  impl_->dispatch([shell = impl_->self, code] {
    if (auto impl = shell.lock()) impl->quit(code);
  });
}

void Shell::request_restart() {
  impl_->restart = true;
  exit(0);
}

bool Shell::restart_requested() const { return impl_->restart; }

core::AppHandlePtr Shell::app_handle() { return impl_->handle; }

void Shell::on_cleanup(std::function<void()> fn) {
  impl_->assert_main_thread();
  impl_->cleanups.push_back(std::move(fn));
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string app_url(std::string_view path) {
  std::string url(kAppOrigin);
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

}  // namespace norvu::shell
