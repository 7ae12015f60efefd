#include "server/base/refusal.hpp"

#include "server/base/log.hpp"

namespace tovik {
namespace {

// "list_channels" out of "tovik::http::Response tovik::routes::channels::list_channels(const ...)";
// a lambda is named by the function it stands in.
std::string_view bare_function_name(std::string_view signature) {
  signature = signature.substr(0, signature.find('('));
  if (const auto space = signature.rfind(' '); space != std::string_view::npos) signature.remove_prefix(space + 1);
  if (const auto scope = signature.rfind("::"); scope != std::string_view::npos) signature.remove_prefix(scope + 2);
  return signature;
}

// The source path from the repository's server/ folder on, however the build named it.
std::string_view source_path(std::string_view file) {
  if (const auto server = file.rfind("server/"); server != std::string_view::npos) file.remove_prefix(server);
  return file;
}

void log_cause(std::string_view what, std::string_view cause, const std::source_location& where) {
  log::error("{} in {} ({}:{}): {}", what, bare_function_name(where.function_name()), source_path(where.file_name()),
            where.line(), cause);
}

}  // namespace

Refusal database_failure(std::string_view error_message, std::source_location where) {
  log_cause("database error", error_message, where);
  return Refusal{Refusal::Kind::failed, std::string(database_error_text)};
}

Refusal failure(std::string_view text, std::string_view cause, std::source_location where) {
  log_cause(text, cause, where);
  return Refusal{Refusal::Kind::failed, std::string(text)};
}

Refusal upstream_failure(std::string_view text, std::string_view cause, std::source_location where) {
  log_cause(text, cause, where);
  return Refusal{Refusal::Kind::upstream_failed, std::string(text)};
}

}  // namespace tovik
