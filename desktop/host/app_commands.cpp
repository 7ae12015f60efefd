// Small commands of the host: the web client's log lines, the log tail, saving downloads, the
// game-activity flag, the platform probes, camera and microphone permission and the keychain.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "desktop/core/keychain.hpp"
#include "desktop/core/links.hpp"
#include "desktop/core/log.hpp"
#include "desktop/core/log_text.hpp"
#include "desktop/core/permission.hpp"
#include "desktop/host/command_table.hpp"
#include "desktop/host/main_thread.hpp"
#include "desktop/host/windows.hpp"

namespace tovik_app {
namespace {

using Result = CommandResult;

// Level and text both come from the page, so each passes through its forwarding helper before it
// reaches the log. The null result only tells the page that the call is done.
Result log_frontend(const Args& args, Call&) {
  log_record(forwarded_level(args.text("level")), "tovik_app", forwarded_line(args.text("message")));
  return nullptr;
}

Result read_log_tail_command(const Args& args, Call& call) {
  return boost::json::value(read_log_tail(call.host.folder.logs(), args.optional_number("maxChars")));
}

// Truncates an existing file at once, so a failure part-way leaves a shortened file behind. write
// may take fewer bytes than offered; the loop drops what was taken and goes on with the rest.
std::expected<void, std::string> write_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // Copied before close, which may change errno.
      const std::string reason = std::strerror(errno);
      ::close(fd);
      return std::unexpected(reason);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // Some file systems report a failed write only at close, so its result decides success too.
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// A save waiting for its dialog: what to write once a path is chosen, and where to answer.
struct PendingSave {
  // Not owned; the host must outlive the dialog and the write.
  Host* host;
  std::string bytes;
  Completion done;
};

// Takes over the PendingSave from the signal's data pointer. Whatever the response, the completion
// is answered once: here with "cancelled" when there is no path, otherwise by the pool job with
// the path or the write error.
void on_save_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<PendingSave> save(static_cast<PendingSave*>(data));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
      path = file;
      g_free(file);
    }
  }
  g_object_unref(native);
  if (!path) {
    save->done(std::unexpected(std::string("cancelled")));
    return;
  }
  // The write is blocking work: the pool, not the main thread.
  auto shared = std::make_shared<PendingSave>(std::move(*save));
  // The shared pointer keeps the bytes and the completion alive until the job has answered, and
  // copying the closure does not copy the download.
  shared->host->pool.post([shared, path = *path] {
    if (auto written = write_file(path, shared->bytes); !written) {
      shared->done(std::unexpected("Failed to save file: " + written.error()));
      return;
    }
    shared->done(boost::json::value(path));
  });
}

// Opens the save dialog and answers when the user has chosen (or dismissed it): no thread waits
// meanwhile, so any number of dialogs may stay open.
void save_download(const Args& args, Call& call, Completion done) {
  GtkWindow* parent = call.host.windows->window("main");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // write_file replaces an existing file without asking, so the question has to be put by the
  // dialog.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // Without a configured download folder the dialog opens in the working directory.
  gtk_file_chooser_set_current_folder(chooser, downloads != nullptr ? downloads : ".");
  gtk_file_chooser_set_current_name(chooser, suggested_file_name(args.text("filename")).c_str());
  // Ownership passes to the signal's data; on_save_response frees it.
  auto* save = new PendingSave{&call.host, args.bytes("bytes"), std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), save);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

Result set_game_activity_enabled(const Args& args, Call& call) {
  call.host.game_activity_enabled.store(args.boolean("enabled"));
  return nullptr;
}

Result check_av1_support(const Args&, Call&) { return false; }

Result system_idle_seconds(const Args&, Call&) { return nullptr; }

// Two steps: the platform status may give the answer outright, otherwise the outcome of a request
// does. With nullopt as that outcome, permission_after_request must still yield an answer, since
// it is dereferenced unchecked.
Result request_permission(MediaKind kind) {
  const PermissionStep step = permission_from_status(kind, platform_permission_status);
  // Logged before the answer is looked at, so a line is written whichever way the answer is
  // reached.
  if (step.log) log_record(step.log->level, permission_target(kind), step.log->text);
  if (step.answer) return boost::json::value(*step.answer);
  // No platform request exists here: the status above always answers.
  const PermissionStep after = permission_after_request(kind, std::nullopt);
  return boost::json::value(*after.answer);
}

Result request_mic_permission(const Args&, Call&) { return request_permission(MediaKind::microphone); }
Result request_camera_permission(const Args&, Call&) { return request_permission(MediaKind::camera); }

// The page picks the name, so it is checked first and a name outside the known entries never
// reaches the store. get_secret and delete_secret keep the same rule.
Result set_secret(const Args& args, Call& call) {
  const std::string_view name = args.text("name");
  if (!is_secret_entry(name)) return std::unexpected(unknown_secret_entry(name));
  auto stored = call.host.secrets->set(name, args.text("value"));
  if (!stored) return std::unexpected(stored.error());
  return nullptr;
}

// Three outcomes: an error when the store fails, null when it holds no such entry, and otherwise
// the text. An entry holding an empty text is therefore distinct from a missing one.
Result get_secret(const Args& args, Call& call) {
  const std::string_view name = args.text("name");
  if (!is_secret_entry(name)) return std::unexpected(unknown_secret_entry(name));
  auto value = call.host.secrets->get(name);
  if (!value) return std::unexpected(value.error());
  if (!*value) return nullptr;
  return boost::json::value(**value);
}

Result delete_secret(const Args& args, Call& call) {
  const std::string_view name = args.text("name");
  if (!is_secret_entry(name)) return std::unexpected(unknown_secret_entry(name));
  auto removed = call.host.secrets->remove(name);
  if (!removed) return std::unexpected(removed.error());
  return nullptr;
}

}  // namespace

// Each row gives the name the page calls, the mode, the arguments with their types, and the
// handler. The false after maxChars marks it optional, matching optional_number in its handler. A
// deferred command leaves the plain handler null and puts the one taking a Completion after it.
// Argument names here must match the strings the handlers look up.
std::vector<Command> app_commands() {
  return {
      {"log_frontend", Mode::sync, {{"level", ArgType::text}, {"message", ArgType::text}}, log_frontend},
      {"read_log_tail", Mode::sync, {{"maxChars", ArgType::u64, false}}, read_log_tail_command},
      {"save_download", Mode::deferred, {{"filename", ArgType::text}, {"bytes", ArgType::byte_list}}, nullptr,
       save_download},
      {"set_game_activity_enabled", Mode::sync, {{"enabled", ArgType::boolean}}, set_game_activity_enabled},
      {"check_av1_support", Mode::sync, {}, check_av1_support},
      {"system_idle_seconds", Mode::sync, {}, system_idle_seconds},
      {"request_mic_permission", Mode::async, {}, request_mic_permission},
      {"request_camera_permission", Mode::async, {}, request_camera_permission},
      {"set_secret", Mode::async, {{"name", ArgType::text}, {"value", ArgType::text}}, set_secret},
      {"get_secret", Mode::async, {{"name", ArgType::text}}, get_secret},
      {"delete_secret", Mode::async, {{"name", ArgType::text}}, delete_secret},
  };
}

}  // namespace tovik_app
