#include "shell/core/gui.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>

namespace shell::gui {
namespace {

struct Queue {
    std::mutex mu;
    std::deque<std::function<void()>> jobs;
    bool alive = false;
    bool scheduled = false;
    std::thread::id gui_thread;
};

Queue& queue() {
    static Queue* q = new Queue();  // never destroyed: threads may post during process exit
    return *q;
}

gboolean drain(gpointer) {
    Queue& q = queue();
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(q.mu);
        batch.swap(q.jobs);
        q.scheduled = false;
    }
    for (auto& job : batch) job();
    return G_SOURCE_REMOVE;
}

}  // namespace

void adopt_current_thread() {
    Queue& q = queue();
    std::lock_guard lock(q.mu);
    q.gui_thread = std::this_thread::get_id();
    q.alive = true;
}

void mark_loop_gone() {
    Queue& q = queue();
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(q.mu);
        q.alive = false;
        dropped.swap(q.jobs);
    }
    // Destroying the jobs outside the lock breaks the promises of waiting askers.
}

bool loop_alive() {
    Queue& q = queue();
    std::lock_guard lock(q.mu);
    return q.alive;
}

bool is_gui_thread() {
    Queue& q = queue();
    std::lock_guard lock(q.mu);
    return q.alive && q.gui_thread == std::this_thread::get_id();
}

Status post(std::function<void()> fn) {
    Queue& q = queue();
    bool schedule = false;
    {
        std::lock_guard lock(q.mu);
        if (!q.alive) return err(LOOP_GONE);
        q.jobs.push_back(std::move(fn));
        if (!q.scheduled) {
            q.scheduled = true;
            schedule = true;
        }
    }
    if (schedule) {
        // An attached source always runs on the thread that runs the loop. (g_main_context_invoke would
        // run the work on the calling thread whenever it can acquire the context.)
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, drain, nullptr, nullptr);
        g_source_attach(source, nullptr);
        g_source_unref(source);
    }
    return {};
}

}  // namespace shell::gui
