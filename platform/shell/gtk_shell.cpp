/*
 * Runs the interface in GTK windows that hold WebKit web views, and carries calls and events
 * between their pages and the shell. A page's invoke posts a JSON text with the secret;
 * on_script_message passes it to on_message, which reads it, hands it to handle_call and later
 * sends the answer back through post, so that the page's promise settles. Events go the other way,
 * as a script evaluated in the windows they are meant for. GTK, the window map and the quit flag
 * belong to the main thread and have no lock; other threads reach them through post, whose task
 * list is guarded by posted_mu_. create must come first, since it prepares libsodium, GTK, the
 * secret and the web context, and run then performs the setup and turns the loop until a posted
 * exit ends it.
 */
#include "platform/shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.h"
#include "platform/shell/intake.h"
#include "platform/shell/page_message.h"

namespace qel::shell {

namespace {

// The page side of the bridge. Installed only into top frames of our own scheme; the secret stays
// inside the closure, out of reach of other frames.
constexpr std::string_view kBridgeScript = R"JS((function () {
  if (window.top !== window || location.protocol !== 'qel:') return;
  const secret = '@SECRET@';
  const handler = window.webkit.messageHandlers.qel;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  let next = 1;
  function invoke(cmd, args) {
    const message = { s: secret, cmd: String(cmd) };
    if (args instanceof ArrayBuffer) args = new Uint8Array(args);
    if (ArrayBuffer.isView(args)) {
      // Raw bytes travel as Base64 and reach the command as a bytes payload.
      const u8 = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      let text = '';
      for (let i = 0; i < u8.length; i += 0x8000) text += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
      message.bytes = btoa(text);
    } else {
      message.args = args === undefined ? {} : args;
    }
    const body = JSON.stringify(message);
    return post(body).then(function (text) {
      const m = JSON.parse(text);
      if (m.ok) return m.v;
      throw m.v;
    });
  }
  function listen(event, callback) {
    let set = listeners.get(event);
    if (!set) { set = new Map(); listeners.set(event, set); }
    const id = next++;
    set.set(id, callback);
    return function () { set.delete(id); };
  }
  function deliver(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const cb of Array.from(set.values())) {
      try { cb({ event: event, payload: payload }); } catch (e) { console.error(e); }
    }
  }
  const fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, '__QEL__', Object.assign({ value: Object.freeze({ invoke: invoke, listen: listen }) }, fixed));
  Object.defineProperty(window, '__QEL_DELIVER__', Object.assign({ value: deliver }, fixed));
  // Links to other sites open with the system, not in the window.
  document.addEventListener('click', function (e) {
    const a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a || e.defaultPrevented) return;
    const url = new URL(a.href, location.href);
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) { console.error(err); });
  }, true);
})();)JS";

// 32 random bytes become 64 hex digits, and the 65th char holds the closing zero. Hex digits need
// no escaping inside the quoted JavaScript literal that create_window puts them in. sodium_init
// must have succeeded before this runs, which create sees to.
std::string make_secret() {
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

// substr cuts at the end of s, so an s shorter than the prefix compares unequal instead of being
// read past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// State of one window. Its address is handed to GTK and WebKit signals as their data, so it must
// not move: the map holds it by unique_ptr, and moving that pointer leaves the object in place.
// The view belongs to the GTK window that contains it and is not released separately, while js is
// a counted reference that is dropped when the window goes.
struct GtkShell::Window {
  GtkShell* shell;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  JSCContext* js = nullptr;
};

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data);

// TRUE tells WebKit that the decision has been made here, FALSE leaves it to WebKit.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Requests for a new window, such as a link with a blank target, are dropped: no second view
  // would exist to show them.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
    // The test covers the main document alone, so frames and subresources inside a page keep the
    // default handling. A missing address counts as an empty string, which lacks the prefix and is
    // refused.
    if (webkit_response_policy_decision_is_main_frame_main_resource(rd) &&
        !starts_with(uri ? uri : "", kInterfaceOrigin)) {
      QEL_WARN("shell::gtk", "refused navigation of the window to {}", uri ? uri : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;  // default handling
}

// Serves the interface's assets. The shell arrives as a bare pointer, so it has to outlive the
// requests of its web context.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  const char* raw = webkit_uri_scheme_request_get_path(request);
  // The path comes percent-encoded, while assets are looked up by plain name. Unescaping gives
  // null for a malformed escape, and such a path then ends at the index page, as an empty one
  // does.
  char* decoded = raw ? g_uri_unescape_string(raw, nullptr) : nullptr;
  std::string path = decoded ? decoded : "/";
  g_free(decoded);
  if (path.empty() || path == "/") path = "/index.html";
  auto bytes = shell->context().assets->get(path);
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gsize size = bytes->size();
  // WebKit reads the stream after this function has returned, when bytes is gone. The stream
  // therefore gets a copy of its own and frees it with g_free.
  gpointer copy = g_memdup2(bytes->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_data(copy, static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, std::string(mime_type_for(path)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own references by now; these two drop the ones made here.
  g_object_unref(response);
  g_object_unref(stream);
}

// The first of two environment variables that is set and not empty.
std::string environment(const char* lower, const char* upper) {
  // A variable that is set but empty counts as unset: with http_proxy empty and HTTP_PROXY filled,
  // the second one is taken.
  const char* v = std::getenv(lower);
  if (!v || !*v) v = std::getenv(upper);
  return v && *v ? v : "";
}

// A proxy from the environment (http_proxy, https_proxy, all_proxy, no_proxy) is for other
// hosts: pages of this machine's own servers (the extension server, artifact links) go direct.
// Without such variables the system's settings stay in force.
void keep_loopback_off_the_proxy(WebKitWebsiteDataManager* data) {
  const std::string http = environment("http_proxy", "HTTP_PROXY");
  const std::string https = environment("https_proxy", "HTTPS_PROXY");
  const std::string all = environment("all_proxy", "ALL_PROXY");
  if (http.empty() && https.empty() && all.empty()) return;
  std::vector<std::string> ignore = {"localhost", "127.0.0.0/8", "::1"};
  const std::string no_proxy = environment("no_proxy", "NO_PROXY");
  // Splits the list at commas. For "x, y" (size 4) the first round takes "x" and moves to 2, the
  // second finds no comma, takes " y" and moves to 5, which ends the loop. An empty list makes one
  // round with an empty entry, which is not added.
  for (size_t at = 0; at <= no_proxy.size();) {
    size_t comma = no_proxy.find(',', at);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string entry = no_proxy.substr(at, comma - at);
    // An entry of blanks only is emptied by the first erase; the second then starts at npos + 1,
    // which is 0, and is harmless on an empty string.
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    // A lone star exempts all hosts, so the proxy is switched off altogether and the entries
    // gathered so far no longer matter.
    if (entry == "*") {
      webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
      return;
    }
    if (!entry.empty()) ignore.push_back(entry);
    at = comma + 1;
  }
  // These pointers borrow from the strings in ignore, which must not change until the settings
  // have been made. The closing null marks the end of the list.
  std::vector<const char*> hosts;
  for (const auto& h : ignore) hosts.push_back(h.c_str());
  hosts.push_back(nullptr);
  // all_proxy is the default for any scheme; the two calls below override it for http and https
  // when they have a proxy of their own.
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(all.empty() ? nullptr : all.c_str(), hosts.data());
  if (!http.empty()) webkit_network_proxy_settings_add_proxy_for_scheme(settings, "http", http.c_str());
  if (!https.empty()) webkit_network_proxy_settings_add_proxy_for_scheme(settings, "https", https.c_str());
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

}  // namespace

GtkShell::GtkShell(ApplicationContext context) : Shell(std::move(context)) {}

Result<std::shared_ptr<GtkShell>> GtkShell::create(ApplicationContext context, Options options) {
  // sodium_init gives 1 when it has run before, so only a negative result is a failure.
  if (sodium_init() < 0) return Err("libsodium could not be initialised");
  // The checking form reports a missing display to the caller, where plain gtk_init would end the
  // program.
  if (!gtk_init_check(nullptr, nullptr)) return Err("cannot open the display");
  // The constructor is protected, which rules out make_shared. The shell must be owned by a
  // shared_ptr from the start, because on_message relies on weak_from_this.
  std::shared_ptr<GtkShell> shell(new GtkShell(std::move(context)));
  shell->secret_ = make_secret();
  WebKitWebsiteDataManager* data = nullptr;
  if (options.web_data_dir) {
    std::string base = (*options.web_data_dir / "data").string(), cache = (*options.web_data_dir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  // Set on the data manager before the context is made from it, so that the first request already
  // follows these rules.
  keep_loopback_off_the_proxy(data);
  shell->web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  std::string scheme(kInterfaceScheme);
  // Has to be registered before create_window loads a page of this scheme. The handler keeps a
  // bare pointer to the shell, and the destructor releases the context as its last step.
  webkit_web_context_register_uri_scheme(shell->web_context_, scheme.c_str(), on_scheme_request, shell.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell->web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  return shell;
}

GtkShell::~GtkShell() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(posted_mu_);
    // The idle source carries a bare pointer to this shell, so it must not fire after the
    // destructor.
    if (drain_source_) g_source_remove(drain_source_);
    drain_source_ = 0;
    // Tasks that have not run are dropped, not run. They are destroyed after the lock is released:
    // destroying what they captured may run other code, and a post from there would take the same
    // non-recursive mutex again.
    dropped.swap(posted_);
  }
  dropped.clear();
  for (auto& [label, w] : windows_) {
    if (w->window) {
      // Without this, destroying the window would call window_destroyed, which erases from
      // windows_ while this loop walks it.
      g_signal_handlers_disconnect_matched(w->window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, w.get());
      gtk_widget_destroy(w->window);
    }
    if (w->js) g_object_unref(w->js);
  }
  windows_.clear();
  if (web_context_) g_object_unref(web_context_);
}

// The pointer is borrowed from the window and ends with it; an unknown label gives null. The map's
// transparent comparison allows the lookup without making a string.
WebKitWebView* GtkShell::web_view(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->view;
}

// May be called from any thread; the task runs later on the main loop, never inside this call.
// Only the first task of a batch adds an idle source: three posts before the loop turns make one
// source that runs all three in order.
void GtkShell::post(std::function<void()> task) {
  std::lock_guard lock(posted_mu_);
  posted_.push_back(std::move(task));
  if (!drain_pending_) {
    drain_pending_ = true;
    // Default priority puts the tasks level with ordinary events, where the usual idle priority
    // would let those go first.
    drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::drain_posted, this, nullptr);
  }
}

int GtkShell::drain_posted(void* data) {
  auto* self = static_cast<GtkShell*>(data);
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(self->posted_mu_);
    // The batch is taken under the lock and run without it, so a task may itself call post. The
    // flag is already cleared by then, so such a post adds a new source and its task runs in a
    // later turn.
    batch.swap(self->posted_);
    self->drain_pending_ = false;
    self->drain_source_ = 0;
  }
  for (auto& task : batch) {
    try {
      // An exception must not pass through GLib's C frames. Caught per task, it does not stop the
      // ones behind it.
      task();
    } catch (const std::exception& e) {
      QEL_ERROR("shell::gtk", "a main-thread task failed: {}", e.what());
    }
  }
  // One source drains one batch; the next post makes another.
  return G_SOURCE_REMOVE;
}

void GtkShell::exit(int code) {
  // Cancelled at once on the caller's thread, ahead of the posted part, so that work waiting on
  // the closing signal can begin to finish.
  closing().cancel();
  post([this, code] {
    // The first exit to run decides the code: after exit(1), a later exit(0) changes nothing.
    if (quit_) return;
    quit_ = true;
    exit_code_ = code;
    // Outside gtk_main there is no level to quit. quit_ alone then makes run skip the main loop.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

namespace {

GtkWidget* message_dialog(GtkMessageType type, const std::string& title, const std::string& text) {
  // The texts go in through "%s", so a percent sign in them is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_CLOSE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

}  // namespace

void GtkShell::show_notice(const std::string& title, const std::string& text) {
  post([title, text] {
    GtkWidget* dialog = message_dialog(GTK_MESSAGE_WARNING, title, text);
    // Takes back the modal flag message_dialog sets, so the windows stay usable while the notice
    // is open.
    gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
    // A response handler gets the dialog as its first argument, which is the one
    // gtk_widget_destroy needs.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(dialog);
  });
}

void GtkShell::setup_failed(const std::string& message) {
  post([this, message] {
    if (quit_) return;
    GtkWidget* dialog = message_dialog(GTK_MESSAGE_ERROR, context().config.product_name + " could not start", message);
    // Closed by its button or by the window manager: either is a response.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int, gpointer self) {
                       gtk_widget_destroy(GTK_WIDGET(d));
                       // exit only posts the quitting, so the loop ends after this handler has
                       // returned, and run gives 1 unless another exit ran first.
                       static_cast<GtkShell*>(self)->exit(1);
                     }),
                     this);
    gtk_widget_show_all(dialog);
  });
}

int GtkShell::run() {
  // The setup hook runs before the loop handles anything else.
  run_setup();
  if (!quit_) gtk_main();
  // However the loop ended, the calls under way finish before the program does; the loop goes on
  // taking their posted answers meanwhile.
  closing().cancel();
  // Bounds the wait, so that a call which never answers cannot keep the program alive. A steady
  // clock is not moved by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + kEndingAnswersBound;
  while (!wait_for_answers(std::chrono::milliseconds(20)) && std::chrono::steady_clock::now() < deadline) {
    // Handles what is ready without blocking, then goes back to waiting in steps of up to 20 ms.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  return exit_code_;
}

Status GtkShell::create_window(const WindowSpec& window_spec) {
  if (windows_.count(window_spec.label)) return Err("a window with label `" + window_spec.label + "` already exists");
  auto w = std::make_unique<Window>();
  w->shell = this;
  w->label = window_spec.label;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script(kBridgeScript);
  // 8 is the length of the placeholder, which occurs once in the script.
  script.replace(script.find("@SECRET@"), 8, secret_);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // Connected before the handler is registered, so no message can arrive without a receiver. The
  // pointer stays valid when w moves into the map below.
  g_signal_connect(content, "script-message-with-reply-received::qel", G_CALLBACK(on_script_message), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "qel", nullptr);

  // Sharing web_context_ gives each window the same scheme handler, storage and proxy settings.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         content, nullptr));
  g_object_unref(content);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), window_spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), 800, 600);
  const Icon& icon = context().window_icon;
  // The pixbuf does not copy the pixels and has no function to free them, so the icon's data must
  // live as long as the window uses it. Rows are packed at four bytes a pixel: a width of 32 gives
  // 128 bytes a row.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                               static_cast<int>(icon.height), static_cast<int>(icon.width * 4),
                                               nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(w->window), pixbuf);
  g_object_unref(pixbuf);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  if (window_spec.maximized) gtk_window_maximize(GTK_WINDOW(w->window));
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     // Cleared first, since the widget is already on its way out. window_destroyed
                     // then frees win, so nothing may use it after that call.
                     win->window = nullptr;
                     win->shell->window_destroyed(win->label);
                   }),
                   w.get());
  // The origin already ends in a slash, so leading ones are stripped: "/index.html" becomes
  // "index.html" before the two are joined.
  std::string page = window_spec.page;
  while (!page.empty() && page[0] == '/') page.erase(0, 1);
  webkit_web_view_load_uri(w->view, (std::string(kInterfaceOrigin) + page).c_str());
  // A window that is not visible still loads its page and can be shown later with show_window.
  if (window_spec.visible) gtk_widget_show_all(w->window);
  windows_.emplace(window_spec.label, std::move(w));
  had_window_ = true;
  return Ok();
}

void GtkShell::window_destroyed(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // The label passed in is a member of this very Window. Holding the object here keeps the label
  // valid until the method returns, although the map entry is gone.
  std::unique_ptr<Window> w = std::move(it->second);
  windows_.erase(it);
  if (w->js) g_object_unref(w->js);
  // The event loop ends with the last window, once the calls sent before its close are answered
  // (their pages are gone, but what they write is kept).
  if (windows_.empty() && !quit_) exit_after_answers(0);
}

std::vector<std::string> GtkShell::window_labels() const {
  std::vector<std::string> out;
  // Labels come in the map's sorted order, not in order of creation.
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

Status GtkShell::focus_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return Err("window not found");
  // The widget is there for each label found: a destroyed window leaves the map within its own
  // destroy signal.
  gtk_window_present(GTK_WINDOW(it->second->window));
  return Ok();
}

Status GtkShell::show_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return Err("window not found");
  gtk_widget_show_all(it->second->window);
  return Ok();
}

Status GtkShell::open_with_system(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    // The message is copied before the error that owns it is freed.
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return Err(text);
  }
  return Ok();
}

void GtkShell::show_dialog(const std::string& window, DialogRequest request, std::function<void(Json)> done) {
  auto it = windows_.find(window);
  // An unknown window label is no failure: the dialog opens without a parent.
  GtkWindow* parent = it == windows_.end() ? nullptr : GTK_WINDOW(it->second->window);
  // A signal carries one plain pointer, so the callback moves to the heap. The response handler
  // calls it, deletes it and destroys the dialog, in that order, so it is used for one response.
  auto* callback = new std::function<void(Json)>(std::move(done));
  GtkWidget* dialog = nullptr;
  if (request.kind == DialogRequest::Kind::Message) {
    dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                    request.message.c_str());
    if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    // Closing the dialog by the window manager is also a response, but not OK, and so answers
    // false.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* cb = static_cast<std::function<void(Json)>*>(data);
                       (*cb)(Json(response == GTK_RESPONSE_OK));
                       delete cb;
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     callback);
    gtk_widget_show_all(dialog);
    return;
  }
  bool save = request.kind == DialogRequest::Kind::Save;
  GtkFileChooserAction action = save               ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  dialog = gtk_file_chooser_dialog_new(request.title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                       save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // A save dialog names one file, so a request for several is ignored there.
  gtk_file_chooser_set_select_multiple(chooser, !save && request.multiple);
  // The chooser asks about an existing file itself, before the accepting response is sent.
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (request.default_path) {
    std::filesystem::path p(*request.default_path);
    std::error_code ec;
    // The form with an error code gives false for a path that is missing or cannot be read, where
    // the other would throw.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (save) {
      // When saving, the target need not exist, so folder and name are set apart: "docs/a.txt"
      // gives folder "docs" and name "a.txt". A bare "a.txt" has no parent and sets the name
      // alone.
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  for (const auto& [name, extensions] : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    // Extensions are expected without a dot: "png" becomes the pattern "*.png".
    for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // The response handler is a plain function and cannot capture the request, so the choice travels
  // on the dialog: 1 for several files, null for one.
  g_object_set_data(G_OBJECT(dialog), "qel-multiple", GINT_TO_POINTER(!save && request.multiple ? 1 : 0));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* cb = static_cast<std::function<void(Json)>*>(data);
                     // Stays null when the person cancels. A single choice answers with a string;
                     // with several allowed the answer is an array, even for one file.
                     Json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GtkFileChooser* c = GTK_FILE_CHOOSER(d);
                       if (g_object_get_data(G_OBJECT(d), "qel-multiple")) {
                         answer = Json::array();
                         GSList* files = gtk_file_chooser_get_filenames(c);
                         for (GSList* f = files; f; f = f->next) {
                           answer.push_back(static_cast<char*>(f->data));
                           // The names and the list are separate allocations: each name is freed
                           // here, the list nodes after the loop.
                           g_free(f->data);
                         }
                         g_slist_free(files);
                       } else if (char* file = gtk_file_chooser_get_filename(c)) {
                         answer = file;
                         g_free(file);
                       }
                     }
                     (*cb)(answer);
                     delete cb;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   callback);
  gtk_widget_show_all(dialog);
}

// One script serves all windows. For the name "tick" and the payload 5 it calls
// __QEL_DELIVER__("tick",5); the name is written as JSON, so quotes in it cannot break the script.
// The test in front makes the script do nothing in a page without the bridge.
void GtkShell::deliver_event(const std::optional<std::string>& target, const std::string& name, const Reply& payload) {
  // JSON text is a JavaScript expression: the payload arrives as the object it describes, members
  // in the order of the text.
  std::string script = "window.__QEL_DELIVER__ && window.__QEL_DELIVER__(" + reply_text(Json(name)) + "," +
                       reply_text(payload) + ");";
  // No target means every window. Nothing waits for the script or reads its result, so an event
  // sent before a page has its listeners is lost to that page.
  for (auto& [label, w] : windows_) {
    if (target && *target != label) continue;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  w->shell->on_message(w, value, reply);
  // Tells WebKit that the reply is taken care of, even though it is usually given later.
  return TRUE;
}

}  // namespace

void GtkShell::on_message(Window* w, void* value_ptr, void* reply_ptr) {
  auto* value = static_cast<JSCValue*>(value_ptr);
  auto* reply = static_cast<WebKitScriptMessageReply*>(reply_ptr);
  // The context of the first message is kept, with a reference of its own, for making the answers
  // to this window.
  if (!w->js) w->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // The address comes from the web view, not from the message, so a page cannot state its own
  // origin.
  const char* page = webkit_web_view_get_uri(w->view);
  std::optional<IncomingCall> read;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    read = read_page_message(text, secret_, page ? page : "", w->label);
    g_free(text);
  }
  // A message that is no string or could not be read becomes an empty call. It is marked remote
  // and, having no command, gets the "invalid call" answer below.
  IncomingCall call = read ? std::move(*read) : IncomingCall{};
  if (!read) call.origin = CallOrigin::remote(page ? page : "");
  if (!call.origin.local) QEL_WARN("shell::gtk", "call of {} from outside the interface", call.command);

  // The answer may come long after this signal handler has returned, so the reply needs a
  // reference. The context gets a second one, because closing the window drops the one in w->js.
  // The posted task releases both, so answer must be called no more than once.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(w->js));
  std::weak_ptr<Shell> weak = weak_from_this();
  auto answer = [weak, reply, js](bool ok, Reply v) {
    auto self = weak.lock();
    if (!self) return;  // the loop is gone; WebKit rejects the pending call itself
    // The page parses this text once (JSON.parse keeps the members in text order); a written
    // answer is embedded as the value itself, not as a string holding it.
    std::string text = framed_reply_text(ok ? "{\"ok\":true,\"v\":" : "{\"ok\":false,\"v\":", std::move(v), "}");
    // The text is made on the answering thread, while WebKit and its script values are touched on
    // the main loop alone. A value of 5 arrives as {"ok":true,"v":5}; a failure is returned the
    // same way, and the page's script throws v when ok is false.
    self->post([reply, js, text = std::move(text)] {
      JSCValue* result = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  // Checked after answer has been built, so a refused call releases its references along the same
  // path as any other.
  if (call.command.empty()) {
    answer(false, Json("invalid call"));
    return;
  }
  handle_call(std::move(call), std::move(answer));
}

}  // namespace qel::shell
