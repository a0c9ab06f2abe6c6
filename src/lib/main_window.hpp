// The one application window, "main": built at start-up on the start page or later at the server's
// address; closing it only hides it; the page is told whether it is visible.
#pragma once

#include <string>
#include <vector>

#include "shell/base/result.hpp"
#include "shell/core/app.hpp"

namespace vintrel {

inline constexpr const char* MAIN_WINDOW = "main";
// Where the start page (an asset of the program's own origin) is served from.
inline constexpr const char* START_PAGE_ORIGIN = "app://localhost/";

// first_page is an asset path of the program's own origin ("index.html") or an absolute URL.
shell::Result<shell::Window> build_main_window(const shell::App& app, const std::string& first_page,
                                               bool visible);
void on_main_window_event(const shell::Window& window, const shell::WindowEvent& event);
void show_main_window(const shell::App& app);
void emit_window_visibility(const shell::Window& window, bool visible);
std::string visibility_script(bool visible);
// When window "main" shows a page of another origin than the server's (a link led away from the web
// interface), loads the server's address at `route` ("live"; empty: its first page) and returns true. The
// start page is left as it is: the start task takes the window from there once the server answers.
bool bring_back_server_page(const shell::App& app, const std::string& route);
void on_second_instance(const shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace vintrel
