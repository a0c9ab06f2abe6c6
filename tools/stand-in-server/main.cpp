// vintrel-server stand-in. The real camera-recording server is a separate product; this program keeps its
// contract with the desktop program so that the desktop program can be run and tested without it:
//
//   vintrel-server -data DIR -listen [HOST]:PORT -rtsp HOST:PORT [-stdin-watch]
//
// It answers GET /api/auth with {"required":false}, serves a small page of its own on / that exercises the
// desktop program's page commands, and with -stdin-watch exits when its standard input reaches end of file.
// It always listens on 127.0.0.1 only, whatever host the -listen value names.
//
// Test behaviours, switched on only through its own environment variables (never by the desktop program):
//   VINTREL_STANDIN_RECORD=FILE      write {"argv":[...],"app_dir":...,"cwd":...,"pid":...,"fds":{...}} to
//                                    FILE at start
//   VINTREL_STANDIN_EXIT=N           print a line and exit at once with status N
//   VINTREL_STANDIN_START_DELAY_MS=N wait N ms before listening
//   VINTREL_STANDIN_MODE=silent      accept connections and never answer
//   VINTREL_STANDIN_MODE=foreign-404 answer /api/auth with 404
//   VINTREL_STANDIN_MODE=foreign-body answer /api/auth with a JSON object lacking "required"
//   VINTREL_STANDIN_IGNORE_STDIN=1   keep running after stdin closes (logging "stdin closed, ignoring"
//                                    when it does, even while the start delay lasts)
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string data;
    std::string listen;
    std::string rtsp;
    bool stdin_watch = false;
};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr, "vintrel-server (stand-in): %s\n", problem.c_str());
    std::fprintf(stderr,
                 "usage: vintrel-server -data DIR -listen [HOST]:PORT -rtsp HOST:PORT [-stdin-watch]\n");
    std::exit(2);
}

// Flags as the real server takes them: one or two leading dashes, value as the next argument or after '='.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--")) arg.erase(0, 1);
        std::string value;
        bool has_value = false;
        if (auto eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            has_value = true;
        }
        auto take = [&](std::string& out) {
            if (!has_value) {
                if (i + 1 >= argc) usage("flag needs an argument: " + arg);
                value = argv[++i];
            }
            out = value;
        };
        if (arg == "-data")
            take(o.data);
        else if (arg == "-listen")
            take(o.listen);
        else if (arg == "-rtsp")
            take(o.rtsp);
        else if (arg == "-stdin-watch")
            o.stdin_watch = true;
        else
            usage("flag provided but not defined: " + arg);
    }
    return o;
}

int port_of(const std::string& addr) {
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) return -1;
    try {
        const int port = std::stoi(addr.substr(colon + 1));
        return port >= 0 && port <= 65535 ? port : -1;
    } catch (...) {
        return -1;
    }
}

void record(const char* path, int argc, char** argv) {
    nlohmann::json j;
    j["argv"] = std::vector<std::string>(argv, argv + argc);
    const char* app_dir = std::getenv("VINTREL_APP_DIR");
    j["app_dir"] = app_dir != nullptr ? nlohmann::json(app_dir) : nlohmann::json(nullptr);
    std::error_code ec;
    j["cwd"] = std::filesystem::current_path(ec).string();
    j["pid"] = static_cast<long>(::getpid());
    // Open descriptors and what they point to (the listing's own descriptor left out).
    nlohmann::json fds = nlohmann::json::object();
    const std::string listing = "/proc/" + std::to_string(::getpid()) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target != listing) fds[entry.path().filename().string()] = target.string();
    }
    j["fds"] = fds;
    std::ofstream(path) << j.dump() << "\n";
}

const char* const PAGE = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>vintrel-server stand-in</title>
<style>
  body { font-family: sans-serif; background: #1d2125; color: #e8e8e8; margin: 0; }
  header { background: #8a2b2b; padding: 10px 16px; font-weight: bold; }
  nav a { color: #9cc8ff; margin-right: 12px; }
  main { padding: 12px 16px; }
  button { margin: 3px; }
  #route { font-size: 1.4em; }
  pre { background: #111; padding: 8px; white-space: pre-wrap; max-height: 40vh; overflow: auto; }
</style>
</head>
<body>
<header>Stand-in for vintrel-server: this is a test double, not the real camera-recording server.</header>
<main>
  <nav>
    <a href="#/live">Live</a><a href="#/cameras">Cameras</a><a href="#/recordings">Recordings</a>
    <a href="#/logs">Logs</a><a href="#/about">About</a>
  </nav>
  <p>Route: <span id="route"></span> &nbsp; Window visible: <span id="visible">unknown</span></p>
  <h3>Desktop commands</h3>
  <div>
    <button data-cmd="check_update">check_update</button>
    <button data-cmd="install_update">install_update</button>
    <button data-cmd="get_keep_awake">get_keep_awake</button>
    <button data-cmd="set_keep_awake" data-args='{"on":true}'>set_keep_awake on</button>
    <button data-cmd="set_keep_awake" data-args='{"on":false}'>set_keep_awake off</button>
    <button data-cmd="notify_show" data-args='{"title":"Stand-in","body":"Hello from the stand-in server"}'>notify_show</button>
    <button data-cmd="notify_permission" data-args='{"request":true}'>notify_permission</button>
    <button data-cmd="open_notification_settings">open_notification_settings</button>
    <button id="reveal">reveal_file</button>
    <button id="save">save_download</button>
    <button data-cmd="open_url" data-args='{"url":"https://example.com/"}'>open_url</button>
  </div>
  <p>reveal_file root <input id="root" size="40"> rel <input id="rel" value="stand-in.txt"></p>
  <pre id="out"></pre>
</main>
<script>
  const dataDir = @DATA_DIR@;
  document.getElementById('root').value = dataDir;
  const out = document.getElementById('out');
  function print(line) { out.textContent = line + '\n' + out.textContent; }
  function showRoute() { document.getElementById('route').textContent = location.hash || '(none)'; }
  window.addEventListener('hashchange', showRoute);
  showRoute();
  window.addEventListener('vintrel-window-visibility', (e) => {
    document.getElementById('visible').textContent = String(e.detail && e.detail.visible);
    print('vintrel-window-visibility: ' + JSON.stringify(e.detail));
  });
  function call(cmd, payload, options) {
    if (!window.__SHELL__ || !window.__SHELL__.invoke) {
      print(cmd + ': window.__SHELL__ is not available (not inside the desktop program)');
      return;
    }
    window.__SHELL__.invoke(cmd, payload, options).then(
      (r) => print(cmd + ' -> ' + JSON.stringify(r)),
      (e) => print(cmd + ' failed: ' + String(e)));
  }
  for (const b of document.querySelectorAll('button[data-cmd]')) {
    b.addEventListener('click', () => call(b.dataset.cmd, JSON.parse(b.dataset.args || '{}')));
  }
  document.getElementById('reveal').addEventListener('click', () => call('reveal_file',
    {root: document.getElementById('root').value, rel: document.getElementById('rel').value}));
  document.getElementById('save').addEventListener('click', () => call('save_download',
    new TextEncoder().encode('Saved through the vintrel-server stand-in.\n'),
    {headers: {'x-filename': 'stand-in.txt'}}));
</script>
</body>
</html>
)HTML";

struct Server {
    std::string mode;
    std::string data_dir;
    GMainLoop* loop = nullptr;
};

void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer user) {
    auto& server = *static_cast<Server*>(user);
    if (server.mode == "silent") {
        // Keep the connection open and never answer.
        soup_server_message_pause(msg);
        return;
    }
    const std::string p = path;
    auto reply = [&](unsigned status, const char* type, const std::string& body) {
        soup_server_message_set_status(msg, status, nullptr);
        soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
    };
    if (p == "/api/auth") {
        if (server.mode == "foreign-404")
            reply(404, "text/plain", "not here\n");
        else if (server.mode == "foreign-body")
            reply(200, "application/json", "{\"hello\":\"world\"}");
        else
            reply(200, "application/json", "{\"required\":false}");
    } else if (p == "/" || p == "/index.html") {
        std::string page = PAGE;
        const std::string marker = "@DATA_DIR@";
        if (auto at = page.find(marker); at != std::string::npos)
            page.replace(at, marker.size(), nlohmann::json(server.data_dir).dump());
        reply(200, "text/html; charset=utf-8", page);
    } else {
        reply(404, "text/plain", "not found\n");
    }
    std::printf("stand-in: %s %s\n", soup_server_message_get_method(msg), path);
    std::fflush(stdout);
}

gboolean on_stdin(gint fd, GIOCondition, gpointer user) {
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) return G_SOURCE_CONTINUE;
    std::printf("stand-in: stdin closed, exiting\n");
    std::fflush(stdout);
    g_main_loop_quit(static_cast<Server*>(user)->loop);
    return G_SOURCE_REMOVE;
}

// Tells the log that the stop request came, from the first moment on: a test can then act while the
// program's stop of this server is under way.
void report_ignored_stdin_close() {
    std::thread([] {
        char buf[256];
        while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
        }
        std::printf("stand-in: stdin closed, ignoring\n");
        std::fflush(stdout);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    if (const std::string path = env("VINTREL_STANDIN_RECORD"); !path.empty())
        record(path.c_str(), argc, argv);
    if (options.stdin_watch && env("VINTREL_STANDIN_IGNORE_STDIN") == "1") report_ignored_stdin_close();

    if (const std::string code = env("VINTREL_STANDIN_EXIT"); !code.empty()) {
        std::printf("stand-in: exiting at once with status %s\n", code.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "stand-in: simulated start failure\n");
        return std::atoi(code.c_str());
    }
    const int port = port_of(options.listen);
    if (port < 0) usage("bad -listen address: " + options.listen);

    if (const std::string delay = env("VINTREL_STANDIN_START_DELAY_MS"); !delay.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay.c_str())));

    Server server;
    server.mode = env("VINTREL_STANDIN_MODE");
    server.data_dir = options.data;
    server.loop = g_main_loop_new(nullptr, FALSE);

    SoupServer* soup = soup_server_new("server-header", "vintrel-server-stand-in", nullptr);
    soup_server_add_handler(soup, nullptr, handle, &server, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(soup, static_cast<guint>(port), SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        std::fprintf(stderr, "stand-in: cannot listen on 127.0.0.1:%d: %s\n", port, error->message);
        g_error_free(error);
        return 1;
    }
    std::printf("stand-in: vintrel-server stand-in listening on 127.0.0.1:%d (rtsp %s, data %s)\n", port,
                options.rtsp.c_str(), options.data.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "stand-in: this is not the real vintrel-server\n");

    if (options.stdin_watch && env("VINTREL_STANDIN_IGNORE_STDIN") != "1")
        g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin,
                      &server);

    g_main_loop_run(server.loop);
    g_object_unref(soup);
    g_main_loop_unref(server.loop);
    return 0;
}
