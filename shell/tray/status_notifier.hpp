// The tray icon as a StatusNotifierItem: an org.kde.StatusNotifierItem object on the session bus under a
// name of its own, registered with the org.kde.StatusNotifierWatcher whenever one is on the bus (again
// each time a watcher appears or announces a host). Hosts read the menu from the com.canonical.dbusmenu
// object at `menu_path`.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/base/glib.hpp"
#include "shell/base/result.hpp"
#include "shell/core/app.hpp"

namespace shell::tray {

struct StatusNotifierSpec {
    std::string id;     // Id: stable for the application
    std::string title;  // Title
    std::string tooltip;
    // The picture at each size offered, as IconPixmap carries it: ARGB32 in network byte order. None: no
    // picture.
    struct Pixmap {
        std::vector<std::uint8_t> argb;
        int width = 0;
        int height = 0;
    };
    std::vector<Pixmap> pixmaps;
    std::string menu_path;
    bool item_is_menu = false;
};

struct StatusNotifierHandlers {
    std::function<void(const RunEvent::TrayIconEvent&)> pointer;  // a click the host reports
    std::function<void()> context_menu;                           // the host asks the item to show its menu
    // Whether a host shows the item: a watcher has taken it and reports a host. Told each time that
    // changes, and once at start when no watcher is on the bus.
    std::function<void(bool)> hosted;
};

class StatusNotifierItem {
public:
    // Exports the item on the connection; GUI thread. The callbacks come on the GUI thread.
    static Result<std::unique_ptr<StatusNotifierItem>> start(GDBusConnection* bus, StatusNotifierSpec spec,
                                                             StatusNotifierHandlers handlers);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    bool hosted() const { return hosted_; }
    const std::string& bus_name() const { return name_; }

    // Called by the D-Bus callbacks; not for other use.
    void name_owned(bool owned);
    void watcher_present(bool present);
    void registration_done(bool ok);
    void host_read(std::optional<bool> host);
    void watcher_signal(const char* name, GVariant* parameters);
    void retry_due();
    void recheck_due();
    GVariant* property(const char* name) const;
    void method(const char* name, GVariant* parameters);

private:
    StatusNotifierItem(GDBusConnection* bus, StatusNotifierSpec spec, StatusNotifierHandlers handlers);
    void try_register();
    void read_host();
    void stop_retry();
    void recheck(bool on);
    void forget_registration();
    void tell();

    glib::Object<GDBusConnection> bus_;
    StatusNotifierSpec spec_;
    StatusNotifierHandlers handlers_;
    std::string name_;
    guint object_id_ = 0;
    guint own_id_ = 0;
    guint watch_id_ = 0;
    guint signals_id_ = 0;     // the watcher's own signals
    guint properties_id_ = 0;  // its PropertiesChanged
    bool have_name_ = false;
    bool have_watcher_ = false;
    bool registered_ = false;               // the watcher took the item
    bool host_ = false;                     // the watcher reports a host
    bool hosted_ = false;                   // what `hosted` was last told
    bool told_ = false;                     // whether `hosted` was ever called
    int failures_ = 0;                      // failed registrations in a row
    GSource* retry_ = nullptr;              // the timer of the next attempt, if one is due (a reference)
    GSource* recheck_ = nullptr;            // while hosted: the timer that reads the host again (a reference)
    glib::Object<GCancellable> pending_;    // the registration under way, if any
    glib::Object<GCancellable> host_call_;  // the read of IsStatusNotifierHostRegistered under way
};

}  // namespace shell::tray
