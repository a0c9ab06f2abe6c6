// The GUI thread: the one thread that runs the GTK main loop and owns every GTK and WebKit object.
// Any thread may post work to it or ask it something and wait for the answer. Both fail cleanly (an
// error value, never a hang) once the loop is gone.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "shell/base/result.hpp"

namespace shell::gui {

inline constexpr const char* LOOP_GONE = "the event loop is gone";

// Called once by the thread that will run the loop, before anything is posted.
void adopt_current_thread();
// Called when the loop has ended: queued work is dropped and every waiting ask() fails.
void mark_loop_gone();
bool loop_alive();
bool is_gui_thread();

// Queues fn to run on the GUI thread; fails once the loop is gone.
Status post(std::function<void()> fn);

// Runs fn at once when called on the GUI thread, else queues it.
inline Status dispatch(std::function<void()> fn) {
    if (is_gui_thread()) {
        fn();
        return {};
    }
    return post(std::move(fn));
}

// Runs fn on the GUI thread and waits for its value. On the GUI thread itself it runs at once.
template <class T>
Result<T> ask(std::function<T()> fn) {
    if (is_gui_thread()) return fn();
    // The job owns the promise; dropping an unrun job (loop gone) breaks it and the wait fails.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    Status posted = post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
    if (!posted.ok()) return std::move(posted).take_error();
    promise.reset();
    try {
        return future.get();
    } catch (const std::future_error&) {
        return err(LOOP_GONE);
    }
}

inline Status ask_status(std::function<Status()> fn) {
    auto r = ask<Status>(std::move(fn));
    if (!r.ok()) return std::move(r).take_error();
    return std::move(r).value();
}

}  // namespace shell::gui
