// Where a page call comes from: the window whose web view made it, the calling frame's origin, and the
// page the permission check judges it by. Shared between the core's own sources; never included outside
// shell/core.
#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

#include "shell/acl/acl.hpp"

namespace shell {

struct AppInner;
struct WindowInner;

// The window that shows this web view, or null.
std::shared_ptr<WindowInner> window_of(AppInner& app, WebKitWebView* view);

// The calling frame's origin ("null" when opaque), from the request's headers (names in lower case) or,
// for a call of the shell's own pages, from the web view.
std::string call_origin(const std::map<std::string, std::string>& headers, WebKitWebView* view);

// Where a call comes from, for the permission check. The origin is what the web engine reported for the
// calling frame; the page's full address is used when the web view shows a page of that same origin
// (a frame of another origin inside it only ever gets its origin).
acl::Origin classify(const std::string& origin, const char* view_uri);

}  // namespace shell
