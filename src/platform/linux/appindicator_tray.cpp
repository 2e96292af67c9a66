/*
 * Puts the application's icon and menu in the desktop tray through AppIndicator, backed by a
 * GtkMenu. `build` checks that the PNG decodes, writes it into a private per-user runtime folder,
 * and builds the menu from the spec through the recursive `add_items`. `add_items` files each item
 * that has an id in `items_`, with the signal handler that sends the user's clicks to the shared
 * menu handler. `update` later finds items by id in that map and changes their label, sensitivity
 * or check state. The destructor hides the indicator and releases the menu.
 */
#include "platform/linux/appindicator_tray.h"

#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "util/log.h"
#include "util/thread.h"

namespace corvane::platform::gtk {

namespace {

// Both the file stem of the written icon (corvane-tray.png) and the icon name the indicator looks
// up in the icon folder, so the two must stay equal.
constexpr const char* kIconName = "corvane-tray";

// Heap data behind one "activate" connection. It points at the tray's own `on_menu_` member rather
// than holding a copy, so it reads whatever handler the tray holds when the click comes. It is
// freed by `free_item_binding` when the connection goes.
struct ItemBinding {
    const MenuHandler* on_menu;
    std::string id;
};

void on_item_activate(GtkMenuItem* /*item*/, gpointer data) {
    auto* binding = static_cast<ItemBinding*>(data);
    // An empty handler makes a click do nothing rather than throw from an empty std::function.
    if (!*binding->on_menu) return;
    // Nothing may unwind through GTK's C frames: a fault in the handler is reported, the app runs on.
    util::ignore(util::catch_boundary("the tray menu", [&] { (*binding->on_menu)(binding->id); }),
                 "the boundary has reported the fault");
}

// The destroy notify of each "activate" connection: it frees the binding once GTK drops the
// connection, for example when the item widget is destroyed with the menu.
void free_item_binding(gpointer data, GClosure* /*closure*/) { delete static_cast<ItemBinding*>(data); }

// Decodes the whole PNG in memory, so a bad image is refused before anything is written to disk.
// Success needs three things: the write, the close and a pixbuf at the end.
util::Result<void> check_png(const std::vector<std::uint8_t>& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    const bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                    gdk_pixbuf_loader_close(loader, &error) && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
    // After a failed write the loader is still open and is closed here before the unref. The first
    // error is kept, so this close is passed no error slot.
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    if (error != nullptr) g_error_free(error);
    if (!ok) return util::Error("the tray icon is not a valid PNG");
    return util::ok();
}

// Written beside the target first, then renamed over it.
util::Result<void> write_file(const std::filesystem::path& target, const std::vector<std::uint8_t>& bytes) {
    // The temporary file sits beside the target, on the same file system, so the rename below
    // replaces the icon in one step and the indicator never reads a half-written file.
    const auto temp = target.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // The flush catches any failed write or open before the rename, so a truncated icon is
        // never moved into place.
        if (!out.flush()) return util::Error(fmt::format("cannot write {}", temp));
    }
    std::error_code ec;
    std::filesystem::rename(temp, target, ec);
    if (ec) return util::Error(fmt::format("cannot write {}: {}", target.string(), ec.message()));
    return util::ok();
}

}  // namespace

util::Result<std::filesystem::path> icon_folder() { return icon_folder_in(g_get_user_runtime_dir()); }

util::Result<std::filesystem::path> icon_folder_in(const std::filesystem::path& runtime_dir) {
    // Without XDG_RUNTIME_DIR the runtime folder is the cache folder, which a fresh account may
    // not have yet: its missing parents are made as any program makes them.
    std::error_code made;
    // Example: if $XDG_RUNTIME_DIR is /run/user/1000 and it already exists, nothing is made and
    // `made` stays clear.
    std::filesystem::create_directories(runtime_dir, made);
    if (made) return util::Error(fmt::format("cannot create {}: {}", runtime_dir.string(), made.message()));
    const std::filesystem::path folder = runtime_dir / "corvane";
    // EEXIST is accepted here because the folder may be left from an earlier run. Whatever is
    // there is then checked below rather than trusted by its name.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return util::Error(fmt::format("cannot create {}: {}", folder.string(), std::strerror(errno)));
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link named corvane fails S_ISDIR. A folder owned
    // by another uid fails too.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        return util::Error(fmt::format("{} is not a private folder of this user", folder.string()));
    }
    // An existing folder that is ours but open wider is narrowed. Example: a mode of 0755 is
    // changed to 0700, while 0700 skips the chmod.
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        return util::Error(fmt::format("cannot make {} private", folder.string()));
    }
    return folder;
}

util::Result<std::unique_ptr<AppIndicatorTray>> AppIndicatorTray::build(const TraySpec& spec, MenuHandler on_menu) {
    // The PNG is checked before the folder or any widget is made, so a bad icon costs nothing.
    TRY(check_png(spec.icon_png));
    auto folder = icon_folder();
    if (!folder) return folder.error();

    std::unique_ptr<AppIndicatorTray> tray(new AppIndicatorTray());
    tray->on_menu_ = std::move(on_menu);
    // The icon is written before the indicator exists, because the indicator loads it by name from
    // the folder as soon as it is created.
    tray->icon_file_ = *folder / (std::string(kIconName) + ".png");
    TRY(write_file(tray->icon_file_, spec.icon_png));

    tray->menu_ = GTK_MENU(gtk_menu_new());
    // This takes ownership of the floating reference of the new menu. The destructor's unref
    // balances it, and the menu outlives being handed to the indicator.
    g_object_ref_sink(tray->menu_);
    // A repeated id fails the build here. The returned unique_ptr is not given out, so the
    // destructor releases what was made so far.
    TRY(tray->add_items(GTK_MENU_SHELL(tray->menu_), spec.menu));
    gtk_widget_show_all(GTK_WIDGET(tray->menu_));

    // The folder is passed as the icon theme path, so kIconName resolves to the PNG just written.
    tray->indicator_ = app_indicator_new_with_path(spec.id.c_str(), kIconName,
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder->c_str());
    app_indicator_set_title(tray->indicator_, spec.tooltip.c_str());
    app_indicator_set_icon_full(tray->indicator_, kIconName, spec.tooltip.c_str());
    app_indicator_set_menu(tray->indicator_, tray->menu_);
    // ACTIVE shows the icon. Until then the indicator is not displayed.
    app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

AppIndicatorTray::~AppIndicatorTray() {
    if (indicator_ != nullptr) {
        // The indicator is set to PASSIVE before the last reference goes, so the icon is withdrawn
        // from the tray.
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
    }
    if (menu_ != nullptr) {
        // Destroying the menu tears down the item widgets and their signal connections, which
        // frees every ItemBinding. The unref then drops the reference that `build` took.
        gtk_widget_destroy(GTK_WIDGET(menu_));
        g_object_unref(menu_);
    }
}

// Appends one widget per spec to `shell`, in order, and recurses into submenus. It stops at the
// first repeated id with an error.
util::Result<void> AppIndicatorTray::add_items(GtkMenuShell* shell, const std::vector<MenuItemSpec>& specs) {
    for (const auto& spec : specs) {
        GtkWidget* widget = nullptr;
        switch (spec.kind) {
            case MenuItemSpec::Kind::Separator:
                widget = gtk_separator_menu_item_new();
                break;
            // The submenu's header is appended and made sensitive here because `continue` skips
            // the shared code below. It is never bound to the handler, even if it has an id.
            case MenuItemSpec::Kind::Submenu: {
                widget = gtk_menu_item_new_with_label(spec.text.c_str());
                GtkWidget* submenu = gtk_menu_new();
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
                gtk_menu_shell_append(shell, widget);
                gtk_widget_set_sensitive(widget, spec.enabled);
                // The recursion shares `items_`, so ids must be unique across the whole tree, not
                // only within one level.
                if (auto added = add_items(GTK_MENU_SHELL(submenu), spec.children); !added) return added;
                continue;
            }
            case MenuItemSpec::Kind::Check:
                widget = gtk_check_menu_item_new_with_label(spec.text.c_str());
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), spec.checked);
                break;
            case MenuItemSpec::Kind::Item:
                widget = gtk_menu_item_new_with_label(spec.text.c_str());
                break;
        }
        gtk_widget_set_sensitive(widget, spec.enabled);
        gtk_menu_shell_append(shell, widget);
        // Separators and items without an id stay clickable or visible but cannot be activated
        // through the handler or changed by `update`.
        if (spec.kind == MenuItemSpec::Kind::Separator || spec.id.empty()) continue;
        if (items_.count(spec.id) != 0) return util::Error(fmt::format("the menu id \"{}\" repeats", spec.id));
        // The handler id is kept so that `update` can block this very connection while it sets a
        // check state.
        const gulong handler =
            g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new ItemBinding{&on_menu_, spec.id},
                                  free_item_binding, GConnectFlags{});
        items_.emplace(spec.id, Item{widget, handler});
    }
    return util::ok();
}

GtkMenuItem* AppIndicatorTray::item(const std::string& id) const {
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : GTK_MENU_ITEM(it->second.widget);
}

// Every change is tried. Unknown ids are gathered and reported together at the end, so the known
// changes still take effect.
util::Result<void> AppIndicatorTray::update(const std::vector<MenuItemUpdate>& changes) {
    std::string unknown;
    for (const auto& change : changes) {
        auto it = items_.find(change.id);
        if (it == items_.end()) {
            // The ids are joined with commas. Example: the unknown ids "a" then "b" give the text
            // "a, b".
            unknown += unknown.empty() ? change.id : ", " + change.id;
            continue;
        }
        GtkWidget* widget = it->second.widget;
        if (change.text) gtk_menu_item_set_label(GTK_MENU_ITEM(widget), change.text->c_str());
        if (change.enabled) gtk_widget_set_sensitive(widget, *change.enabled);
        // A check state given for an item that is not a check item is ignored without an error.
        if (change.checked && GTK_IS_CHECK_MENU_ITEM(widget)) {
            // A check item fires "activate" when its state is set; only the user's clicks may
            // reach the handler.
            g_signal_handler_block(widget, it->second.handler);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *change.checked);
            g_signal_handler_unblock(widget, it->second.handler);
        }
    }
    if (!unknown.empty()) return util::Error(fmt::format("no menu item with the id {}", unknown));
    return util::ok();
}

}  // namespace corvane::platform::gtk
