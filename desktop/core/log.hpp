#pragma once

// The host log: one logger for the whole process, writing every record to standard error and to
// "logs/tovik.log" in the application data folder.
//
//   auto file = open_log_file(folder.logs());              // rotates an oversized log first
//   install_logger(LevelFilter::parse(env("TOVIK_LOG")), LogStyle::parse(env("TOVIK_LOG_STYLE")),
//                  std::move(file));
//   log_info("tovik_app", "Tovik starting (v0.8.10)");
//   log_warn("tovik_app::mic_permission", "[MIC] ...");
//
// TOVIK_LOG holds a level ("info" when unset) and optionally per-target levels after commas:
// "warn,tovik_app=debug,libwebrtc=off". TOVIK_LOG_STYLE "always" colours the level names on
// standard error; anything else writes plain text there. The file always gets plain text. A record is formatted first and handed to the sink in one write under
// the logger's lock, so records from different threads never interleave. Before install_logger
// records go to standard error only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik_app {

enum class Level : std::uint8_t { error, warn, info, debug, trace };

std::string_view level_name(Level level);

// Which records pass: a default level and per-target levels; a target matches its own name and
// every target below it ("tovik_app" covers "tovik_app::mic_permission"), the longest match wins.
class LevelFilter {
 public:
  static LevelFilter parse(std::optional<std::string_view> setting);
  bool enabled(Level level, std::string_view target) const;

 private:
  std::optional<Level> default_level_ = Level::info;  // nullopt: "off"
  std::vector<std::pair<std::string, std::optional<Level>>> targets_;
};

enum class LogStyle : std::uint8_t { plain, coloured };
LogStyle parse_log_style(std::optional<std::string_view> setting);

// An open file descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The sink behind the logger: the whole buffer goes to standard error, then to the file when one
// is open; write errors are ignored and the buffer always counts as written. File writes are
// unbuffered, so flush only concerns standard error. A coloured record hands its plain form for
// the file beside it.
class DualWriter {
 public:
  explicit DualWriter(UniqueFd file) : file_(std::move(file)) {}
  std::size_t write(std::string_view buffer) { return write(buffer, buffer); }
  std::size_t write(std::string_view to_terminal, std::string_view to_file);
  void flush();

 private:
  UniqueFd file_;
};

// The size above which "tovik.log" is moved aside to "tovik.log.old" at start (5 MiB; a file of
// exactly this size stays).
inline constexpr std::uintmax_t log_rotate_bytes = 5'242'880;

// Prepares the log file in `logs_dir`: creates the folder (0700), renames an oversized
// "tovik.log" to "tovik.log.old" (replacing an older one), then opens "tovik.log" for appending,
// mode 0600 whatever the umask. Any failure gives no file; logging then goes to standard error
// only.
UniqueFd open_log_file(const std::filesystem::path& logs_dir);

void install_logger(LevelFilter filter, LogStyle style, UniqueFd file);

// One record; a no-op when the filter rejects it.
void log_record(Level level, std::string_view target, std::string_view message);
inline void log_error(std::string_view target, std::string_view message) { log_record(Level::error, target, message); }
inline void log_warn(std::string_view target, std::string_view message) { log_record(Level::warn, target, message); }
inline void log_info(std::string_view target, std::string_view message) { log_record(Level::info, target, message); }
inline void log_debug(std::string_view target, std::string_view message) { log_record(Level::debug, target, message); }

// The text of one record without its line end: "2026-01-02T03:04:05.678Z INFO  target: message".
std::string format_record(Level level, std::string_view target, std::string_view message, LogStyle style,
                          std::int64_t unix_millis);

}  // namespace tovik_app
