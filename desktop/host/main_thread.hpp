#pragma once

// Window work happens on the main thread, where the GTK loop runs; asynchronous commands run on
// the task pool and hand their window operations over with on_main.
//
//   mark_main_thread();                            // once, at start, on the main thread
//   post_to_main([] { ... });                      // fire and forget
//   bool visible = on_main([&] { return gtk_widget_get_visible(w); });   // waits for the answer
//
// on_main runs the function directly when called on the main thread.

#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace tovik_app {

void mark_main_thread();
bool on_main_thread();
void post_to_main(std::function<void()> task);

template <class Fn>
auto on_main(Fn&& fn) -> std::invoke_result_t<Fn&> {
  using Result = std::invoke_result_t<Fn&>;
  if (on_main_thread()) return fn();
  std::packaged_task<Result()> task(std::forward<Fn>(fn));
  auto answer = task.get_future();
  post_to_main([&task] { task(); });
  return answer.get();
}

}  // namespace tovik_app
