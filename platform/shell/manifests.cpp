/*
 * Builds the table of permission manifests from a compiled-in list of modules, with their command
 * names and the members of their default sets. build_manifests walks that list, turns every
 * command into one allowing and one denying permission, adds a few more for dialog and opener, and
 * files each manifest under its module key. Default sets hold only identifiers, so their
 * hyphenated names have to match the ones derived from the underscored command names.
 */
#include "platform/shell/manifests.h"

#include <string_view>

namespace qel::shell {

namespace {

// One row of the static list below. Its members are views into string literals, which live as long
// as the program; a row must not be filled from temporary strings.
struct ModuleData {
  std::string_view key;
  std::vector<std::string_view> commands;
  // Finished identifiers, or a set of another manifest such as "core:path:default". They are
  // copied unchanged, so a new command joins the default set only when its identifier is listed
  // here too.
  std::vector<std::string_view> defaults;
};

// Commands of each module in ascending order and the members of its default set in stored order.
const std::vector<ModuleData>& modules() {
  // Built on the first call and shared by later ones; the language makes that construction
  // thread-safe. The "core" row has no commands, so its manifest has no permissions, just a
  // default set pointing at those of the nine core modules.
  static const std::vector<ModuleData> data = {
      {"core",
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
        "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "supports_multiple_windows", "tarvel_version", "version"},
       {"allow-version", "allow-name", "allow-tarvel-version", "allow-identifier", "allow-bundle-type",
        "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"},
       {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
        "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
        "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
        "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
        "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, {"allow-close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
        "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
        "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_position", "webview_show", "webview_size"},
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
      {"core:window",
       {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
        "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
        "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
        "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top",
        "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
        "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
        "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
        "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
        "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
        "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
        "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
        "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
       {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
        "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
        "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
        "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
        "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
        "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
        "allow-scene-identifier", "allow-internal-toggle-maximize"}},
      {"dialog", {"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"}},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
  return data;
}

// Changes a copy, one character for one: "get_by_id" becomes "get-by-id", and a name without
// underscores such as "emit" comes back as it is.
std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// Files a permission under its own identifier, so that the two cannot differ. A later permission
// with the same identifier replaces the earlier one.
void insert(Manifest& m, Permission p) {
  // The key is a separate copy because the permission is moved into the map and must still carry
  // its identifier there.
  std::string key = p.identifier;
  m.permissions.insert_or_assign(std::move(key), std::move(p));
}

Permission allowing(std::string id, std::string_view command) {
  Permission p;
  p.identifier = std::move(id);
  p.commands_allow = {std::string(command)};
  return p;
}

Permission denying(std::string id, std::string_view command) {
  Permission p;
  p.identifier = std::move(id);
  p.commands_deny = {std::string(command)};
  return p;
}

}  // namespace

// Each call builds a fresh table with its own strings. For example, "process" has the commands
// exit and restart and ends with four permissions: allow-exit, deny-exit, allow-restart and
// deny-restart.
ManifestTable build_manifests() {
  ManifestTable table;
  for (const ModuleData& module : modules()) {
    Manifest m;
    PermissionSet defaults;
    defaults.identifier = "default";
    // The iterator form of assign constructs a std::string from each view, which plain assignment
    // would not do, and keeps the stored order.
    defaults.permissions.assign(module.defaults.begin(), module.defaults.end());
    m.default_set = std::move(defaults);
    for (std::string_view command : module.commands) {
      // Only the identifier is hyphenated; the permission keeps the command as it is called. So
      // "open_url" gives "allow-open-url", which allows "open_url".
      insert(m, allowing("allow-" + hyphenated(command), command));
      insert(m, denying("deny-" + hyphenated(command), command));
    }
    // The list has no commands named ask or confirm: these four identifiers all stand for message.
    // allow-ask therefore names the same command as allow-message, and dialog ends with ten
    // permissions, six derived and four added.
    if (module.key == "dialog") {
      insert(m, allowing("allow-ask", "message"));
      insert(m, allowing("allow-confirm", "message"));
      insert(m, denying("deny-ask", "message"));
      insert(m, denying("deny-confirm", "message"));
    } else if (module.key == "opener") {
      // Carries a scope and no command, so it opens nothing by itself; opener's default set names
      // it beside allow-open-url.
      Permission urls;
      urls.identifier = "allow-default-urls";
      // The optional must hold a list before the loop appends through it, since dereferencing an
      // empty optional is undefined.
      urls.scope_allow = std::vector<nlohmann::json>{};
      for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
        // The nested braces make an object with one member, such as {"url": "mailto:*"}, not an
        // array of two strings.
        urls.scope_allow->push_back(nlohmann::json{{"url", pattern}});
      }
      insert(m, std::move(urls));
    }
    table.insert_or_assign(std::string(module.key), std::move(m));
  }
  return table;
}

}  // namespace qel::shell
