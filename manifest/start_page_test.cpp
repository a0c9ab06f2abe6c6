// The start page in a real web view.
#include <gtest/gtest.h>

#include <string>

#include "manifest/context.hpp"
#include "shell/core/testing/web_view_harness.hpp"

namespace {

using nlohmann::json;
using shell::testing::WebViewHarness;

// Colours of the status message in computed style, for the error and the normal state, in the
// rgb() form that getComputedStyle returns.
const char* const kErrorColour = "rgb(239, 83, 80)";
const char* const kTextColour = "rgb(230, 232, 236)";

// Reads the start page through the asset table so the test sees the embedded bytes; on a miss it
// records a failure and returns an empty page.
std::string start_page() {
    const auto asset = vintrel::embedded_assets().get("index.html");
    EXPECT_TRUE(asset.has_value());
    return asset ? std::string(asset->bytes.begin(), asset->bytes.end()) : "";
}

// Everything the user can see of the page, in one object.
const char* const kState = R"js((() => {
  const $ = (id) => document.getElementById(id);
  const shown = (e) => getComputedStyle(e).display !== 'none';
  const spin = document.querySelector('.spin');
  return {
    msg: $('msg').textContent, msgElements: $('msg').children.length, msgColour: getComputedStyle($('msg')).color,
    log: $('log').textContent, logShown: shown($('log')),
    spin: shown(spin), hint: shown($('hint')), wrap: $('wrap').className,
  };
})())js";

// Calls window.setStatus the way the program does: a JSON array spread into the three arguments.
std::string set_status(const json& args) {
    // The && guard makes the call do nothing when the page has no setStatus. dump() gives JSON
    // that is also a valid JavaScript array literal, so strings with quotes and backslashes arrive
    // unchanged.
    return "window.setStatus && window.setStatus(..." + args.dump() + ")";
}

class StartPage : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(page.load_html(start_page(), "app://localhost/").ok()); }

    // Returns a null JSON value on failure, so the comparisons fail with a readable diff instead
    // of dereferencing an error.
    json state() {
        auto s = page.eval_json(kState);
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
        return s.ok() ? *s : json();
    }
    // An ASSERT inside this void helper leaves only the helper; the test goes on, and the next
    // state comparison shows the failure.
    void call(const json& args) {
        auto r = page.eval(set_status(args));
        ASSERT_TRUE(r.ok()) << r.error();
    }

    WebViewHarness page;
};

TEST_F(StartPage, OpensWithTheSpinnerAndTheStartMessage) {
    // The opening state shows the spinner, hides the log and the hint, and has no error class.
    EXPECT_EQ(state(), (json{{"msg", "Starting the Vintrel server\u2026"},
                             {"msgElements", 0},
                             {"msgColour", kTextColour},
                             {"log", ""},
                             {"logShown", false},
                             {"spin", true},
                             {"hint", false},
                             {"wrap", "wrap"}}));
    // A resources count of zero shows that the page fetches no subresources when it loads.
    auto page_facts = page.eval_json(R"js(({
      title: document.title, lang: document.documentElement.lang,
      spin: (({animationName: n, animationDuration: d, animationTimingFunction: f, animationIterationCount: c}) =>
             [n, d, f, c].join(' '))(getComputedStyle(document.querySelector('.spin'))),
      hint: document.getElementById('hint').textContent,
      dragRegion: document.getElementById('tb').getAttribute('data-shell-drag-region'),
      bar: getComputedStyle(document.getElementById('tb')).display,
      background: getComputedStyle(document.body).backgroundColor,
      resources: performance.getEntriesByType('resource').length,
    }))js");
    ASSERT_TRUE(page_facts.ok()) << page_facts.error();
    EXPECT_EQ(*page_facts,
              (json{{"title", "Vintrel"},
                    {"lang", "en"},
                    {"spin", "spin 0.8s linear infinite"},
                    {"hint", "Quit Vintrel from the tray icon, fix the problem and start it again."},
                    {"dragRegion", ""},
                    {"bar", "none"},
                    {"background", "rgb(15, 17, 21)"},
                    {"resources", 0}}));
}

TEST_F(StartPage, SetStatusReplacesTheWholeState) {
    struct Step {
        json args;
        json expected;
    };
    // Builds the expected state from the three arguments: an error hides the spinner, shows the
    // hint, adds the err class and uses the error colour, and the log is shown only when it is not
    // empty.
    auto look = [](std::string msg, std::string log, bool error) {
        return json{{"msg", msg},
                    {"msgElements", 0},
                    {"msgColour", error ? kErrorColour : kTextColour},
                    {"log", log},
                    {"logShown", !log.empty()},
                    {"spin", !error},
                    {"hint", error},
                    {"wrap", error ? "wrap err" : "wrap"}};
    };
    // The steps run in order on one page, so each expectation also shows that nothing carried over
    // from the previous call.
    const Step steps[] = {
        {{"Waiting for the server", "", false}, look("Waiting for the server", "", false)},
        {{"Still waiting", "line one\nline two", false}, look("Still waiting", "line one\nline two", false)},
        {{"Could not start", "", true}, look("Could not start", "", true)},
        {{"Could not start", "tail \"quoted\" \\ end", true},
         look("Could not start", "tail \"quoted\" \\ end", true)},
        // An error with detail, then progress without: nothing of the error stays.
        {{"Starting again", "", false}, look("Starting again", "", false)},
        // Markup is shown as text, never interpreted.
        {{"<b>bold</b> &amp; <img src=x onerror=\"window.hit=1\">", "<i>x</i>", false},
         look("<b>bold</b> &amp; <img src=x onerror=\"window.hit=1\">", "<i>x</i>", false)},
    };
    for (const auto& step : steps) {
        call(step.args);
        EXPECT_EQ(state(), step.expected) << step.args.dump();
    }
    // After the markup step, window.hit staying undefined shows that the img onerror never ran,
    // and no b or i element exists inside #wrap.
    EXPECT_EQ(
        *page.eval_json("window.hit === undefined && document.querySelectorAll('#wrap b, #wrap i').length"),
        json(0));
}

// The bar is shown only with the bridge and a Windows or Mac agent. The two buttons are absent
// whenever Mac appears in the agent, even alongside Windows. A hidden bar still has them.
TEST(StartPageTitleBar, FollowsTheUserAgentWhenTheBridgeExists) {
    // The stub bridge records every invoke and rejects it, so the page must cope with a refused
    // call.
    const std::string bridge =
        "window.__SHELL_INTERNALS__ = { calls: [], invoke(cmd, args) {"
        " this.calls.push([cmd, args]); return Promise.reject('refused'); } };";
    struct Case {
        const char* user_agent;
        bool with_bridge;
        bool shown;
        int buttons;
    };
    const Case cases[] = {
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15", true, true, 2},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15", true, true, 0},
        {"Mozilla/5.0 (Windows; Mac) AppleWebKit/605.1.15", true, true, 0},
        {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", true, false, 2},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15", false, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user_agent) + (c.with_bridge ? " with bridge" : " without bridge"));
        // Each case builds its own web view, because the user agent and the injected script are
        // given when the harness is created.
        WebViewHarness page({c.user_agent, c.with_bridge ? bridge : ""});
        ASSERT_TRUE(page.load_html(start_page(), "app://localhost/").ok());
        auto bar = page.eval_json(R"js((() => {
          const tb = document.getElementById('tb');
          const s = getComputedStyle(tb);
          return { shown: s.display !== 'none', buttons: tb.querySelectorAll('button').length,
                   text: tb.textContent, position: s.position, height: s.height };
        })())js");
        ASSERT_TRUE(bar.ok()) << bar.error();
        EXPECT_EQ((*bar)["shown"], c.shown);
        EXPECT_EQ((*bar)["buttons"], c.buttons);
        if (c.shown) {
            EXPECT_EQ((*bar)["position"], "fixed");
            EXPECT_EQ((*bar)["height"], "32px");
        }
        if (c.buttons == 2) {
            // With two buttons, the bar's whole text is their two glyphs, an em dash and a cross.
            EXPECT_EQ((*bar)["text"], "\u2014\u2715");
        }
    }
}

TEST(StartPageTitleBar, ButtonsAskTheShellToMinimizeAndClose) {
    const std::string bridge =
        "window.__SHELL_INTERNALS__ = { calls: [], invoke(cmd, args) {"
        " this.calls.push([cmd, args]); return Promise.reject('refused'); } };";
    WebViewHarness page({"Mozilla/5.0 (Windows NT 10.0) AppleWebKit/605.1.15", bridge});
    ASSERT_TRUE(page.load_html(start_page(), "app://localhost/").ok());
    // Clicking the buttons in document order gives minimize and then close, each aimed at the
    // window labelled main.
    ASSERT_TRUE(page.eval("document.querySelectorAll('#tb button').forEach((b) => b.click())").ok());
    // A refused call is ignored: the page keeps working.
    ASSERT_TRUE(page.eval(set_status({"after", "", false})).ok());
    EXPECT_EQ(*page.eval_json("window.__SHELL_INTERNALS__.calls"),
              json::array({json::array({"plugin:window|minimize", {{"label", "main"}}}),
                           json::array({"plugin:window|close", {{"label", "main"}}})}));
    EXPECT_EQ(*page.eval_json("document.getElementById('msg').textContent"), json("after"));
}

}  // namespace
