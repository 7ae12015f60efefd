/*
 * Brings the host up and runs the GTK loop. main settles whether this process is the only one
 * before it opens the log or starts the server, then fills the Host that signal handlers and
 * windows share. Launch arguments arrive in on_command_line, for this process and for later ones
 * over the session bus, while launches through the instance socket are posted to the main thread;
 * both end in on_second_launch. A restart only sets a flag and quits the loop, and main then
 * replaces the process.
 */
#include "desktop/host/application.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <gtk/gtk.h>

#include "desktop/core/assets.hpp"
#include "desktop/core/csp.hpp"
#include "desktop/core/data_folder.hpp"
#include "desktop/core/identity.hpp"
#include "desktop/core/instance_lock.hpp"
#include "desktop/core/links.hpp"
#include "desktop/core/log.hpp"
#include "desktop/core/log_text.hpp"
#include "desktop/core/test_hooks.hpp"
#include "desktop/host/host.hpp"
#include "desktop/host/main_thread.hpp"
#include "desktop/host/test_control.hpp"
#include "desktop/host/windows.hpp"
#include "server/app/startup.hpp"

namespace tovik_app {
namespace {

constexpr std::string_view target = "tovik_app";
constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// Set by host->restart before it quits the loop and read by main once the loop has returned.
bool restart_requested = false;

// Writes straight to stderr because it is also used before the logger is installed. _exit skips
// destructors and exit handlers, so nothing else gets flushed.
[[noreturn]] void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
  _exit(101);
}

PolicyHosts policy_hosts() {
  PolicyHosts hosts;
  // Tests run the embedded server on a free port and frame a loopback page of another origin.
  if (auto local = test_hooks::value("TOVIK_TEST_LOCAL_SERVER")) hosts.local_server = *local;
  if (auto frame = test_hooks::value("TOVIK_TEST_FRAME_SOURCE")) hosts.extra_frame_sources.push_back(*frame);
  return hosts;
}

// The application context: the policy of every embedded page.
std::unordered_map<std::string_view, std::string> build_page_policies() {
  // The keys are views that do not own their text, so they rely on the embedded asset table
  // staying in place.
  std::unordered_map<std::string_view, std::string> policies;
  const AssetTable& table = embedded_assets();
  const auto directives = content_policy(policy_hosts());
  for (const Asset& asset : table.entries) {
    if (is_page(asset.path)) {
      // Every page gets the hashes of all script files, but only the inline hashes of its own.
      policies.emplace(asset.path, assemble_policy(directives, table.script_hashes, asset.inline_script_hashes));
    }
  }
  // Caught in build_context_on_large_stack, which prints the text and ends the process.
  if (table.find("/index.html") == nullptr) throw std::runtime_error("the embedded web client has no /index.html");
  return policies;
}

// Runs build_page_policies on a thread with an 8 MiB stack and waits for it.
std::unordered_map<std::string_view, std::string> build_context_on_large_stack() {
  // Lives on the caller's stack, which works because the caller joins the thread before it
  // returns.
  struct Job {
    std::unordered_map<std::string_view, std::string> policies;
    std::string failure;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, context_stack_bytes);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
          job->policies = build_page_policies();
        } catch (const std::exception& error) {
          // An exception leaving the thread function would terminate the process without this
          // message, so only its text crosses over.
          job->failure = error.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) fatal("unable to create thread with 8MiB stack");
  // The job's fields may be read only after the join.
  pthread_join(thread, nullptr);
  if (!job.failure.empty()) {
    std::fprintf(stderr, "failed to build the application context: %s\n", job.failure.c_str());
    std::fflush(stderr);
    _exit(101);
  }
  return std::move(job.policies);
}

void start_embedded_server(EmbeddedServer decision) {
  switch (decision) {
    case EmbeddedServer::secret_unset: log_warn(target, secret_unset_line); return;
    case EmbeddedServer::secret_empty: log_warn(target, secret_empty_line); return;
    case EmbeddedServer::start: break;
  }
  // run_server returns only when the server has stopped, so it gets a thread of its own. Nobody
  // joins it: the end of the server is logged and the application carries on.
  std::thread([] {
    const std::string message = tovik::run_server();
    log_error(target, "embedded chat server stopped: " + escape_for_log(message));
  }).detach();
}

// Copies the strings, because the array GLib returns is freed here.
std::vector<std::string> arguments_of(GApplicationCommandLine* command_line) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return args;
}

// A later launch's arguments, through the session bus or the data folder's instance socket: the
// main window comes forward and its deep links reach the page.
void on_second_launch(Host& host, const std::vector<std::string>& args) {
  log_info(target, "second instance launched with args " + escape_for_log(list_notation(args)));
  host.windows->focus("main");
  if (const auto links = deep_links(args); !links.empty()) {
    boost::json::array list;
    for (const auto& link : links) list.emplace_back(link);
    host.windows->emit("main", "deep-link://new-url", list);
  }
}

// Runs in the first instance for its own launch and for each one forwarded by the session bus; the
// remote flag tells them apart. The return value becomes the exit status of that launch.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  const std::vector<std::string> args = arguments_of(command_line);
  if (g_application_command_line_get_is_remote(command_line)) {
    on_second_launch(host, args);
    return 0;
  }
  // Stored before the main window is made, so that nothing the window starts can look for them too
  // early.
  host.start_links = deep_links(args);
  if (auto made = host.windows->ensure(WindowKind::main); !made) log_error(target, made.error());
  start_test_control(host);
  return 0;
}

// exec keeps the process id but also any descriptor not marked close-on-exec, so all from 3
// upwards are closed first. The original argv is passed on, deep links included. execv returns
// only on failure, hence the fatal call.
[[noreturn]] void relaunch(char** argv) {
  ::close_range(3, ~0U, 0);
  ::execv("/proc/self/exe", argv);
  fatal("restarting the application failed");
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a closed socket or pipe then fails with EPIPE instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  mark_main_thread();

  const auto user_data = user_data_dir(process_env);
  if (!user_data) fatal(data_dir_unknown);
  auto folder = prepare_data_folder(*user_data);
  if (!folder) fatal(folder.error());

  // Set while the process still has a single thread.
  const ServerEnvironment server = plan_server_environment(process_env, *folder);
  // The final 1 overwrites, so a value in the plan wins over an inherited one.
  for (const auto& [name, value] : server.defaults) ::setenv(name.c_str(), value.c_str(), 1);

  const std::string app_id(identity::app_id);
  GtkApplication* app = gtk_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  GError* error = nullptr;
  // Registering by hand, ahead of g_application_run, reveals whether another instance is running
  // while nothing has been opened yet.
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    std::string reason = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    fatal("running the application failed: " + reason);
  }
  if (g_application_get_is_remote(G_APPLICATION(app))) {
    // A second launch: the running instance receives the arguments, this process ends.
    const int status = g_application_run(G_APPLICATION(app), argc, argv);
    _exit(status);
  }
  // Without a session bus (or with another one) the data folder keeps the host single.
  auto instance = InstanceLock::acquire(folder->root);
  // Only a lock held by another process ends this launch. Any other failure lets it go on without
  // a lock, and the warning waits until the logger exists.
  if (!instance && instance.error().held) {
    if (auto handed = hand_over_arguments(folder->root, std::vector<std::string>(argv, argv + argc)); !handed) {
      fatal(instance.error().reason + ", which did not take this launch: " + handed.error());
    }
    _exit(0);
  }

  install_logger(LevelFilter::parse(process_env("TOVIK_LOG")), parse_log_style(process_env("TOVIK_LOG_STYLE")),
                 open_log_file(folder->logs()));
  log_info(target, "Tovik starting (v" + std::string(identity::version) + ")");
  start_embedded_server(server.server);

  auto* host = new Host();  // lives until the process ends
  host->folder = *folder;
  host->secrets = std::make_unique<SecretServiceStore>();
  // Filled before any window is made, as the asset scheme looks up each page's policy here.
  host->page_policies = build_context_on_large_stack();
  host->windows = new Windows(*host, app);
  host->streaming = make_streaming_session(*host);
  host->restart = [app] {
    restart_requested = true;
    g_application_quit(G_APPLICATION(app));
  };
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), host);
  if (!instance) {
    log_warn(target, "no single-instance lock: " + escape_for_log(instance.error().reason));
  } else if (auto listening = (*instance)->listen([host](std::vector<std::string> args) {
               // on_second_launch touches windows, so it is handed to the main thread whichever
               // thread the listener calls from.
               post_to_main([host, args = std::move(args)] { on_second_launch(*host, args); });
             });
             !listening) {
    log_warn(target, "later launches cannot hand their arguments over: " + escape_for_log(listening.error()));
  }
  auto* kept = instance ? instance->release() : nullptr;  // held until the process ends
  (void)kept;

  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  if (restart_requested) relaunch(argv);
  // _exit does not flush stdio, and it ends the detached server thread without running static
  // destructors under it.
  std::fflush(stdout);
  _exit(status);
}

}  // namespace tovik_app
