// The shell on GTK 3 and WebKitGTK: one GTK main loop on the thread that calls run(); the
// interface is served from the "qel" URI scheme; the bridge is injected into the top frame of our
// own pages only, and its calls carry a secret made at start.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/shell/shell.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace qel::shell {

inline constexpr std::string_view kInterfaceScheme = "qel";
inline constexpr std::string_view kInterfaceOrigin = "qel://localhost/";

class GtkShell : public Shell {
 public:
  struct Options {
    // Where the web view keeps its storage; nothing is kept when unset.
    std::optional<std::filesystem::path> web_data_dir;
  };
  // Initialises GTK on the calling thread, which becomes the main thread.
  static Result<std::shared_ptr<GtkShell>> create(ApplicationContext context, Options options);
  ~GtkShell() override;

  // The web view of a window, for inspection; main thread.
  WebKitWebView* web_view(std::string_view label) const;

  void post(std::function<void()> task) override;
  void exit(int code) override;
  Status create_window(const WindowSpec& window_spec) override;
  std::vector<std::string> window_labels() const override;
  Status focus_window(std::string_view label) override;
  Status show_window(std::string_view label) override;
  void show_dialog(const std::string& window, DialogRequest request, std::function<void(Json)> done) override;
  Status open_with_system(const std::string& uri) override;
  // A message dialog that does not block the window; closed by its button.
  void show_notice(const std::string& title, const std::string& text) override;
  int run() override;

  struct Window;
  // A call arriving from a window's page (JSCValue*, WebKitScriptMessageReply*); main thread.
  void on_message(Window* window, void* value, void* reply);

 protected:
  explicit GtkShell(ApplicationContext context);
  void deliver_event(const std::optional<std::string>& target, const std::string& name, const Reply& payload) override;
  // Says on screen that the program could not start, with the reason; the loop ends with exit
  // code 1 once the person has closed the message.
  void setup_failed(const std::string& message) override;

 private:
  static int drain_posted(void* self);
  void window_destroyed(const std::string& label);

  WebKitWebContext* web_context_ = nullptr;
  std::string secret_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::mutex posted_mu_;
  std::vector<std::function<void()>> posted_;
  bool drain_pending_ = false;
  unsigned drain_source_ = 0;
  int exit_code_ = 0;
  bool quit_ = false;
  bool had_window_ = false;
};

}  // namespace qel::shell
