/*
 * Filters, formats and writes log records through one process-wide logger. A setting string
 * becomes a filter, the log directory yields an opened file, and both are installed into the
 * global state together with a style. From then on each record takes the logger's mutex, passes
 * the filter, is formatted as one line and goes to standard error and, if open, the file. Records
 * logged before installation use the defaults: info level, plain text and no file.
 */
#include "desktop/core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/core.h>

namespace tovik_app {
namespace {

// The outer optional says whether the word was recognised, the inner one holds the limit: "off"
// gives an engaged outer with an empty inner, while "loud" gives an empty outer.
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "off") return std::optional<Level>{};
  if (lower == "error") return Level::error;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool target_covers(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  // Requiring "::" after the prefix keeps "tovik_app" from covering "tovik_apple".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

void write_all(int fd, std::string_view buffer) {
  while (!buffer.empty()) {
    const ssize_t written = ::write(fd, buffer.data(), buffer.size());
    // write may take only part of the buffer, so the loop goes on with what is left. An
    // interrupted call is retried; another failure drops the remainder.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    buffer.remove_prefix(static_cast<std::size_t>(written));
  }
}

struct GlobalLogger {
  std::mutex mutex;
  LevelFilter filter = LevelFilter::parse(std::nullopt);
  LogStyle style = LogStyle::plain;
  DualWriter sink{UniqueFd{}};
};

GlobalLogger& global() {
  static auto* logger = new GlobalLogger();  // never destroyed: threads may log during exit
  return *logger;
}

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

LevelFilter LevelFilter::parse(std::optional<std::string_view> setting) {
  LevelFilter filter;
  if (!setting) return filter;
  std::string_view rest = *setting;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    if (const auto eq = item.find('='); eq != std::string_view::npos) {
      // An unrecognised level is skipped and leaves the filter as it was. For
      // "warn,tovik_app=debug,x=loud" the default becomes warn, tovik_app gets debug and the x
      // entry is not stored.
      if (auto level = parse_level(trim(item.substr(eq + 1)))) {
        filter.targets_.emplace_back(std::string(trim(item.substr(0, eq))), *level);
      }
    } else if (auto level = parse_level(item)) {
      filter.default_level_ = *level;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return filter;
}

bool LevelFilter::enabled(Level level, std::string_view target) const {
  std::optional<Level> limit = default_level_;
  std::size_t best = 0;
  for (const auto& [prefix, target_level] : targets_) {
    // With >= the later of two equally long matches wins, so in "a=info,a=debug" the debug entry
    // applies.
    if (prefix.size() >= best && target_covers(prefix, target)) {
      best = prefix.size();
      limit = target_level;
    }
  }
  // Lower enumerators are more severe, so a warn limit (1) admits error (0) and warn but not info
  // (2). An empty limit rejects everything.
  return limit && level <= *limit;
}

LogStyle parse_log_style(std::optional<std::string_view> setting) {
  return setting && *setting == "always" ? LogStyle::coloured : LogStyle::plain;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::size_t DualWriter::write(std::string_view to_terminal, std::string_view to_file) {
  write_all(STDERR_FILENO, to_terminal);
  if (file_) write_all(file_.get(), to_file);
  return to_terminal.size();
}

void DualWriter::flush() {
  // Standard error is written unbuffered through write(2); there is nothing to flush.
}

UniqueFd open_log_file(const std::filesystem::path& logs_dir) {
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  if (ec || !std::filesystem::is_directory(logs_dir, ec)) return UniqueFd{};
  ::chmod(logs_dir.c_str(), 0700);

  const auto log_path = logs_dir / "tovik.log";
  const auto size = std::filesystem::file_size(log_path, ec);
  // A missing log sets ec, which skips the rename. Rotation must come before the open, or the
  // descriptor would follow the renamed file.
  if (!ec && size > log_rotate_bytes) std::filesystem::rename(log_path, logs_dir / "tovik.log.old", ec);

  UniqueFd fd(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  // The mode given to open applies only when the file is created and is reduced by the umask, so
  // it is set again here, for existing files too.
  if (fd) ::fchmod(fd.get(), 0600);
  return fd;
}

void install_logger(LevelFilter filter, LogStyle style, UniqueFd file) {
  GlobalLogger& logger = global();
  std::lock_guard lock(logger.mutex);
  logger.filter = std::move(filter);
  logger.style = style;
  // Move assignment closes the descriptor of a previously installed file; the lock keeps a record
  // from being written meanwhile.
  logger.sink = DualWriter(std::move(file));
}

std::string format_record(Level level, std::string_view target, std::string_view message, LogStyle style,
                          std::int64_t unix_millis) {
  const std::time_t seconds = static_cast<std::time_t>(unix_millis / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  const std::string_view name = level_name(level);
  // Padding comes before colouring, because the escape bytes would otherwise count towards the
  // five columns.
  std::string level_text = fmt::format("{:<5}", name);
  if (style == LogStyle::coloured) {
    const char* colour = level == Level::error  ? "31"
                         : level == Level::warn ? "33"
                         : level == Level::info ? "32"
                                                : "34";
    level_text = fmt::format("\x1b[{}m{}\x1b[0m", colour, level_text);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {} {}: {}", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, unix_millis % 1000, level_text, target,
                     message);
}

void log_record(Level level, std::string_view target, std::string_view message) {
  GlobalLogger& logger = global();
  std::lock_guard lock(logger.mutex);
  if (!logger.filter.enabled(level, target)) return;
  // The time is read once so that the coloured and plain forms of a record carry the same stamp.
  const std::int64_t now = now_millis();
  std::string line = format_record(level, target, message, LogStyle::plain, now);
  line += '\n';
  if (logger.style == LogStyle::plain) {
    logger.sink.write(line);
    return;
  }
  std::string coloured = format_record(level, target, message, logger.style, now);
  coloured += '\n';
  logger.sink.write(coloured, line);
}

}  // namespace tovik_app
