/*
 * Works out where a page call comes from, for the permission check. window_of finds the window
 * whose web view made the call by scanning the app's windows under windows_mu. call_origin takes
 * the frame's origin from the Origin header, or else from the web view's address, where only the
 * shell's own origin is accepted. classify turns that origin text into an acl::Origin: local for a
 * local page of the custom schemes, remote with the full page address when the view shows a page
 * of that same origin, else remote with only the origin's parts.
 */
#include "shell/core/call_origin.hpp"

#include <mutex>
#include <vector>

#include "shell/acl/url_pattern.hpp"
#include "shell/core/internal.hpp"
#include "shell/url/url.hpp"

namespace shell {
namespace {

std::string origin_of_uri(const char* uri) {
    if (!uri) return "null";
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return "null";
    std::string scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    int port = g_uri_get_port(parsed);
    std::string out = "null";
    if (host && *host) {
        out = scheme + "://" + host;
        if (port > 0) out += ":" + std::to_string(port);
    }
    g_uri_unref(parsed);
    return out;
}

const std::vector<std::string>& custom_schemes() {
    static const std::vector<std::string> schemes{std::string(acl::kAssetScheme),
                                                  std::string(acl::kBridgeScheme)};
    return schemes;
}

// Copies the parts the permission check matches on; an absent port, query or fragment becomes an
// empty string.
acl::PageUrl page_url_of(const Url& url) {
    acl::PageUrl p;
    p.scheme = std::string(url.scheme());
    p.hostname = url.hostname();
    if (auto port = url.port()) p.port = std::to_string(*port);
    p.pathname = url.pathname();
    p.search = url.query().value_or("");
    p.hash = url.fragment().value_or("");
    return p;
}

}  // namespace

std::shared_ptr<WindowInner> window_of(AppInner& app, WebKitWebView* view) {
    std::lock_guard lock(app.windows_mu);
    for (auto& [_, w] : app.windows)
        if (w->webview == view) return w;
    return nullptr;
}

std::string call_origin(const std::map<std::string, std::string>& headers, WebKitWebView* view) {
    auto o = headers.find("origin");
    if (o != headers.end()) return o->second;
    // WebKit sends Origin on every cross-origin and every non-GET request; without it the call can only
    // come from a page of our own origin, which we confirm from the web view.
    std::string page = origin_of_uri(view ? webkit_web_view_get_uri(view) : nullptr);
    // Any other page that sent no Origin header is treated as opaque.
    return page == "app://localhost" ? page : "null";
}

acl::Origin classify(const std::string& origin, const char* view_uri) {
    // An opaque or unparsable origin is remote with an empty page address.
    if (origin == "null") return acl::Origin::remote({});
    auto parsed = Url::parse(origin);
    if (!parsed.ok()) return acl::Origin::remote({});
    if (acl::is_local_page(parsed->scheme(), parsed->hostname(), custom_schemes()))
        return acl::Origin::local();
    if (view_uri) {
        auto page = Url::parse(view_uri);
        // Origins are compared in serialized form, so the page's path, query and fragment are used
        // only when the view's page has exactly the caller's origin.
        if (page.ok() && page->origin().serialize() == parsed->origin().serialize())
            return acl::Origin::remote(page_url_of(*page));
    }
    return acl::Origin::remote(page_url_of(*parsed));
}

}  // namespace shell
