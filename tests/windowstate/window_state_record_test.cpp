// What the window-state file accepts for one window: anything of the wrong shape is ignored, never fatal.
#include <gtest/gtest.h>

#include "shell/components/window_state.hpp"

namespace {

using nlohmann::json;
using shell::components::window_state_from_json;
using shell::components::window_state_to_json;
using shell::components::WindowStateRecord;

TEST(WindowStateRecord, RoundTrips) {
    WindowStateRecord r{.width = 900,
                        .height = 640,
                        .x = -20,
                        .y = 35,
                        .maximized = true,
                        .visible = false,
                        .decorated = false,
                        .fullscreen = true};
    auto back = window_state_from_json(window_state_to_json(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 900);
    EXPECT_EQ(back->height, 640);
    EXPECT_EQ(back->x, -20);
    EXPECT_EQ(back->y, 35);
    EXPECT_TRUE(back->maximized);
    EXPECT_FALSE(back->visible);
    EXPECT_FALSE(back->decorated);
    EXPECT_TRUE(back->fullscreen);
}

TEST(WindowStateRecord, RefusesForeignShapes) {
    const json good = window_state_to_json(WindowStateRecord{.width = 800, .height = 600});
    auto with = [&](const char* key, json value) {
        json j = good;
        j[key] = std::move(value);
        return j;
    };
    json missing = good;
    missing.erase("visible");
    const json cases[] = {
        json(nullptr),
        json::array({800, 600}),
        json("main"),
        missing,
        with("width", "800"),
        with("width", 0),
        with("height", -5),
        with("width", 1e9),
        with("x", 1.5),
        // Above 2^63 the parser keeps the number unsigned; as a signed one it would read -1.
        with("x", json::parse("18446744073709551615")),
        with("width", json::parse("9223372036854775808")),
        with("maximized", 1),
        with("visible", nullptr),
    };
    for (const auto& c : cases) EXPECT_FALSE(window_state_from_json(c)) << c;
    EXPECT_TRUE(window_state_from_json(with("extra", "ignored")));
}

// A file's text gives its records only when it is one JSON object; the parser would stop at a NUL byte
// and take what came before it.
TEST(WindowStateFile, TakesOnlyATextThatIsOneJsonObject) {
    using namespace std::string_literals;
    const std::string good = json{
        {"main", window_state_to_json(WindowStateRecord{.width = 800, .height = 600})},
        {"other", "foreign"}}.dump();
    const struct {
        std::string text;
        size_t records;
    } cases[] = {
        {good, 1},           {good + "\0junk"s, 0}, {good + "\0"s, 0},
        {good + " junk", 0}, {"[" + good + "]", 0}, {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::components::window_states_from_text(c.text).size(), c.records) << json(c.text);
}

}  // namespace
