#include "shell/components/single_instance.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "shell/base/glib.hpp"

namespace shell::components {
namespace {

constexpr const char* INTERFACE = "org.shell.SingleInstance";
constexpr const char* METHOD = "SecondInstance";
constexpr const char* INTROSPECTION = R"XML(<node>
  <interface name="org.shell.SingleInstance">
    <method name="SecondInstance">
      <arg type="as" name="args" direction="in"/>
      <arg type="s" name="cwd" direction="in"/>
    </method>
  </interface>
</node>)XML";
// RequestName flag and answers (D-Bus specification).
constexpr guint32 DO_NOT_QUEUE = 4;
constexpr guint32 PRIMARY_OWNER = 1;
constexpr guint32 ALREADY_OWNER = 4;
// The running instance answers from its GUI loop; a busy loop (an exit stopping the server) may take a
// while, and a launch that waits is better than a second instance.
constexpr gint HANDOVER_TIMEOUT_MS = 30000;
// An instance that is ending refuses the hand-over with this error: the launch then waits for the name to
// be released and becomes the instance itself, so that it is not lost with the ending one.
constexpr const char* ENDING_ERROR = "org.shell.SingleInstance.Error.Ending";
// How long a launch waits for an ending instance to let the name go: its exit may stop a server (up to
// 12 s, then a kill) before the process ends.
constexpr auto ENDING_WAIT = std::chrono::seconds(40);
constexpr auto NAME_POLL = std::chrono::milliseconds(100);

std::string sanitize_element(std::string_view element) {
    std::string out;
    for (char c : element) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        out += ok ? c : '_';
    }
    if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), '_');
    return out;
}

std::vector<std::string> elements(std::string_view identifier) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= identifier.size()) {
        size_t dot = identifier.find('.', start);
        if (dot == std::string_view::npos) dot = identifier.size();
        if (dot > start) out.push_back(sanitize_element(identifier.substr(start, dot - start)));
        start = dot + 1;
    }
    out.emplace_back("SingleInstance");
    if (out.size() < 2) out.insert(out.begin(), "app");
    return out;
}

std::string own_cwd() {
    std::vector<char> buf(4096);
    while (!getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) return {};
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

struct Exported {
    std::weak_ptr<AppInner> app;
    SecondInstanceHandler handler;
};

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* exported = static_cast<Exported*>(data);
    if (g_strcmp0(method, METHOD) != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "unknown method");
        return;
    }
    GVariantIter* made = nullptr;
    const gchar* cwd = nullptr;
    g_variant_get(parameters, "(as&s)", &made, &cwd);
    glib::VariantIter iter(made);
    std::vector<std::string> args;
    const gchar* arg = nullptr;
    while (g_variant_iter_next(iter.get(), "&s", &arg)) args.emplace_back(arg);
    std::string dir = cwd ? cwd : "";
    auto app = exported->app.lock();
    if (!app || App(app).exiting()) {
        g_dbus_method_invocation_return_dbus_error(invocation, ENDING_ERROR,
                                                   "the running instance is ending");
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (exported->handler) exported->handler(App(app), args, dir);
}

// Whether a failed hand-over means the holder of the name is going away: it refused because it is ending,
// or it left the bus (or let the name go) before it answered.
bool holder_is_ending(const GError* error) {
    if (!error) return false;
    if (g_dbus_error_is_remote_error(error)) {
        glib::Chars name(g_dbus_error_get_remote_error(error));
        if (g_strcmp0(name.get(), ENDING_ERROR) == 0) return true;
    }
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

const GDBusInterfaceVTable VTABLE = {on_method_call, nullptr, nullptr, {}};

class SingleInstanceComponent final : public Component {
public:
    explicit SingleInstanceComponent(SecondInstanceHandler handler) : handler_(std::move(handler)) {}
    ~SingleInstanceComponent() override {
        if (connection_ && registration_)
            g_dbus_connection_unregister_object(connection_.get(), registration_);
    }

    std::string name() const override { return "single-instance"; }

    Status setup(App& app) override {
        const std::string& identifier = app.context().config.identifier;
        const std::string bus_name = single_instance_bus_name(identifier);
        const std::string path = single_instance_object_path(identifier);
        glib::Error error;
        connection_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
        if (!connection_) {
            std::fprintf(stderr, "no session bus (%s): running without the one-instance guard\n",
                         error.text("unknown error").c_str());
            return {};
        }
        GDBusConnection* conn = connection_.get();

        // The object goes up before the name is claimed, so that a launch racing this one never finds the
        // name without the method behind it.
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, error.out());
        if (!node) return err("single instance: " + error.text("bad interface description"));
        registration_ = g_dbus_connection_register_object(
            conn, path.c_str(), node->interfaces[0], &VTABLE, new Exported{app.inner(), handler_},
            [](gpointer p) { delete static_cast<Exported*>(p); }, error.out());
        g_dbus_node_info_unref(node);
        if (!registration_) return err("single instance: " + error.text("cannot export the object"));

        // Another instance may hold the name: hand this launch over and end. When that instance is ending
        // it refuses; this launch then waits for the name and runs as the instance.
        const auto deadline = std::chrono::steady_clock::now() + ENDING_WAIT;
        for (;;) {
            glib::Variant reply(g_dbus_connection_call_sync(
                conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", bus_name.c_str(), DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
            if (!reply) {
                std::fprintf(stderr, "cannot claim %s (%s): running without the one-instance guard\n",
                             bus_name.c_str(), error.text("unknown error").c_str());
                return {};
            }
            guint32 answer = 0;
            g_variant_get(reply.get(), "(u)", &answer);
            if (answer == PRIMARY_OWNER || answer == ALREADY_OWNER) return {};

            if (hand_over(conn, bus_name, path, error.out())) break;
            if (!holder_is_ending(error.get()) || std::chrono::steady_clock::now() >= deadline) {
                std::fprintf(stderr, "the running instance did not take the launch over: %s\n",
                             error.text("unknown error").c_str());
                break;
            }
            std::this_thread::sleep_for(NAME_POLL);
        }
        g_dbus_connection_unregister_object(conn, registration_);
        registration_ = 0;
        app.cleanup_and_exit(0);
    }

private:
    // The running instance's (empty) answer, or nothing with `error` set.
    static glib::Variant hand_over(GDBusConnection* conn, const std::string& bus_name,
                                   const std::string& path, GError** error) {
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
        for (const auto& a : process_arguments()) g_variant_builder_add(&args, "s", a.c_str());
        const std::string cwd = own_cwd();
        return glib::Variant(g_dbus_connection_call_sync(conn, bus_name.c_str(), path.c_str(), INTERFACE,
                                                         METHOD, g_variant_new("(ass)", &args, cwd.c_str()),
                                                         nullptr, G_DBUS_CALL_FLAGS_NONE, HANDOVER_TIMEOUT_MS,
                                                         nullptr, error));
    }

    SecondInstanceHandler handler_;
    glib::Object<GDBusConnection> connection_;
    guint registration_ = 0;
};

}  // namespace

std::string single_instance_bus_name(std::string_view identifier) {
    std::string out;
    for (const auto& e : elements(identifier)) out += (out.empty() ? "" : ".") + e;
    return out;
}

std::string single_instance_object_path(std::string_view identifier) {
    std::string out;
    for (const auto& e : elements(identifier)) out += "/" + e;
    return out;
}

std::shared_ptr<Component> make_single_instance(SecondInstanceHandler on_second_instance) {
    return std::make_shared<SingleInstanceComponent>(std::move(on_second_instance));
}

}  // namespace shell::components
