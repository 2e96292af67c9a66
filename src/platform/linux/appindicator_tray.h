#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell.h"
#include "util/result.h"

typedef struct _AppIndicator AppIndicator;

// The tray icon through AppIndicator (StatusNotifier) with a GtkMenu. Main thread only.
namespace corvane::platform::gtk {

class AppIndicatorTray {
public:
    // Writes the icon into the private runtime folder (see `icon_folder`), builds the menu and
    // shows the indicator. Errors: the PNG does not decode, an item id repeats, the icon
    // cannot be written.
    static util::Result<std::unique_ptr<AppIndicatorTray>> build(const TraySpec& spec, MenuHandler on_menu);
    ~AppIndicatorTray();
    AppIndicatorTray(const AppIndicatorTray&) = delete;
    AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

    // Applies the changes in order without calling the menu handler. Errors: an unknown id
    // (the other changes still apply).
    util::Result<void> update(const std::vector<MenuItemUpdate>& changes);

    GtkMenu* menu() const { return menu_; }
    // The menu item with that id, or nullptr.
    GtkMenuItem* item(const std::string& id) const;
    const std::filesystem::path& icon_file() const { return icon_file_; }

private:
    struct Item {
        GtkWidget* widget;
        gulong handler;
    };
    AppIndicatorTray() = default;
    util::Result<void> add_items(GtkMenuShell* shell, const std::vector<MenuItemSpec>& specs);

    MenuHandler on_menu_;
    AppIndicator* indicator_ = nullptr;
    GtkMenu* menu_ = nullptr;
    std::map<std::string, Item> items_;
    std::filesystem::path icon_file_;
};

// The private folder under the user's runtime folder ($XDG_RUNTIME_DIR/corvane, mode 0700)
// that the tray icon is written to. Errors: it cannot be made, or something not ours (a link,
// a file, another owner's folder) is in the way.
util::Result<std::filesystem::path> icon_folder();
// The same folder inside `runtime_dir`, which is created first with any missing parents.
util::Result<std::filesystem::path> icon_folder_in(const std::filesystem::path& runtime_dir);

}  // namespace corvane::platform::gtk
