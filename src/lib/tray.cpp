#include "src/lib/tray.hpp"

#include <arpa/inet.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "shell/base/panic.hpp"
#include "shell/components/autostart.hpp"
#include "shell/runtime/ordered.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/runtime/thread.hpp"
#include "src/commands/opener.hpp"
#include "src/lib/app_settings.hpp"
#include "src/lib/main_window.hpp"
#include "src/lib/tray_items.hpp"
#include "src/server/start.hpp"

namespace vintrel {
namespace {

// An address of a documentation network (RFC 5737): connecting a datagram socket to it only makes the
// system pick the source address of the route there.
constexpr const char* PROBE_HOST = "192.0.2.1";
constexpr const char* PROBE_PORT = "80";

struct AddrInfo {
    addrinfo* list = nullptr;
    ~AddrInfo() {
        if (list) freeaddrinfo(list);
    }
};

bool resolve_ipv4(const char* host, const char* port, AddrInfo& out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    return getaddrinfo(host, port, &hints, &out.list) == 0;
}

bool connect_probe_socket(int fd) {
    AddrInfo targets;
    if (!resolve_ipv4(PROBE_HOST, PROBE_PORT, targets)) return false;
    for (addrinfo* a = targets.list; a; a = a->ai_next) {
        int rc;
        do {
            rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) return true;
    }
    return false;
}

}  // namespace

std::string route_script(const std::string& route) { return "location.hash = '#/" + route + "'"; }

void navigate_to_route(const shell::App& app, const std::string& route) {
    show_main_window(app);
    // A page of another site has no such route: the server's page is loaded at it instead.
    if (bring_back_server_page(app, route)) return;
    auto window = app.get_window(MAIN_WINDOW);
    if (!window) return;
    (void)window->eval(route_script(route));
}

std::optional<std::string> find_lan_address() {
    AddrInfo any;
    if (!resolve_ipv4("0.0.0.0", "0", any)) return std::nullopt;
    int fd = -1;
    for (addrinfo* a = any.list; a && fd < 0; a = a->ai_next) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) return std::nullopt;
    std::optional<std::string> found;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (connect_probe_socket(fd) && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_family == AF_INET) {
        const auto first = static_cast<unsigned char>(ntohl(local.sin_addr.s_addr) >> 24);
        char text[INET_ADDRSTRLEN];
        if (first != 127 && inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) found = text;
    }
    ::close(fd);
    return found;
}

std::string lan_web_address(const std::string& address, std::uint16_t port) {
    return "http://" + address + ":" + std::to_string(port);
}

void open_in_browser(const shell::App& app) {
    // The address search, a settings read when no start has begun yet, and the start of xdg-open (found
    // on PATH) touch the network stack and the disk: a task does them, not the GUI thread. The port is the
    // running server's, where its web interface answers.
    shell::runtime::spawn([app] {
        const std::string address = find_lan_address().value_or("127.0.0.1");
        const std::uint16_t port = server_port(app).value_or(effective_port(load_settings(app)));
        // The URL is built here from an address and a number only.
        (void)start_opener(lan_web_address(address, port));
    });
}

bool autostart_enabled(const shell::App& app) {
    auto launch = app.state<shell::components::AutoLaunch>();
    if (!launch) shell::fatal("state not managed for field `AutoLaunch`");
    auto on = launch->is_enabled();
    return on.ok() && *on;
}

bool switch_autostart(const shell::App& app) {
    auto launch = app.state<shell::components::AutoLaunch>();
    if (!launch) shell::fatal("state not managed for field `AutoLaunch`");
    auto was = launch->is_enabled();
    const bool previous = was.ok() && *was;
    shell::Status st = previous ? launch->disable() : launch->enable();
    return st.ok() ? !previous : previous;
}

void toggle_autostart(const shell::App& app) {
    if (!app.state<shell::components::AutoLaunch>()) shell::fatal("state not managed for field `AutoLaunch`");
    // The login entry is looked at and written (with a sync) by a task, one click after another; the GUI
    // loop sets the mark it gives.
    static auto* order = new shell::runtime::OrderedTasks;
    order->post([app] {
        const bool mark = switch_autostart(app);
        if (auto item = app.state<TrayAutostartItem>()) (void)item->item.set_checked(mark);
    });
}

void handle_tray_menu_event(shell::App& app, const std::string& id) {
    if (id == "open") {
        (void)bring_back_server_page(app, "");
        show_main_window(app);
    } else if (id == "live" || id == "cameras" || id == "recordings" || id == "logs") {
        navigate_to_route(app, id);
    } else if (id == "update") {
        navigate_to_route(app, "about");
    } else if (id == "browser") {
        open_in_browser(app);
    } else if (id == "autostart") {
        toggle_autostart(app);
    } else if (id == "quit") {
        spawn_quit_worker(app);
    }
}

void handle_tray_icon_event(shell::App& app, const shell::RunEvent::TrayIconEvent& event) {
    using E = shell::RunEvent::TrayIconEvent;
    if (event.kind != E::Kind::Click || event.button != E::Button::Left || !event.button_up) return;
    auto window = app.get_window(MAIN_WINDOW);
    if (!window) {
        show_main_window(app);
        return;
    }
    auto visible = window->is_visible();
    const bool shown = visible.ok() && *visible;
    bool minimized = false;
    if (shown) {
        auto m = window->is_minimized();
        minimized = m.ok() && *m;
    }
    if (shown && !minimized) {
        (void)window->hide();
        emit_window_visibility(*window, false);
        return;
    }
    window.reset();
    show_main_window(app);
}

void spawn_quit_worker(const shell::App& app) {
    shell::Status st = shell::spawn_thread("", 0, [app] { quit_worker(app); });
    if (!st.ok()) shell::fatal("failed to spawn thread: " + st.error());
}

void quit_worker(shell::App app) {
    // From here on a new launch waits for this process to end instead of handing over to it.
    app.begin_exit();
    stop_server(app);
    if (app.exit(0).ok()) return;
    app.cleanup_and_exit(0);
}

}  // namespace vintrel
