#include "desktop/room/glib_loop.hpp"

#include <pthread.h>

namespace tovik_app {
namespace {

struct Task {
  std::function<bool()> run;
};

gboolean run_task(gpointer data) { return static_cast<Task*>(data)->run() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; }
void free_task(gpointer data) { delete static_cast<Task*>(data); }

guint attach(GMainContext* context, GSource* source, std::function<bool()> task) {
  g_source_set_callback(source, run_task, new Task{std::move(task)}, free_task);
  const guint id = g_source_attach(source, context);
  g_source_unref(source);
  return id;
}

}  // namespace

GLibLoop::GLibLoop(std::string thread_name)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  std::promise<void> running;
  auto started = running.get_future();
  thread_ = std::thread([this, name = std::move(thread_name), &running] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    g_main_context_push_thread_default(context_);
    GSource* idle = g_idle_source_new();
    attach(context_, idle, [&running] {
      running.set_value();
      return false;
    });
    g_main_loop_run(loop_);
    // Let sources that were removed while quitting release their data on this thread.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  });
  started.wait();
}

GLibLoop::~GLibLoop() {
  post([this] { g_main_loop_quit(loop_); });
  if (thread_.joinable()) thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void GLibLoop::post(std::function<void()> task) {
  GSource* idle = g_idle_source_new();
  g_source_set_priority(idle, G_PRIORITY_DEFAULT);
  attach(context_, idle, [task = std::move(task)] {
    task();
    return false;
  });
}

guint GLibLoop::every(std::chrono::milliseconds period, std::function<bool()> task) {
  return attach(context_, g_timeout_source_new(static_cast<guint>(period.count())), std::move(task));
}

guint GLibLoop::after(std::chrono::milliseconds delay, std::function<void()> task) {
  return every(delay, [task = std::move(task)] {
    task();
    return false;
  });
}

void GLibLoop::cancel(guint source_id) {
  if (source_id == 0) return;
  if (GSource* source = g_main_context_find_source_by_id(context_, source_id)) g_source_destroy(source);
}

}  // namespace tovik_app
