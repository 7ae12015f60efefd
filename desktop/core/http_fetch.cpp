/*
 * Downloads one address into memory with libcurl, blocking the calling thread until the transfer
 * ends. fetch checks the address, sets up a handle and runs it; libcurl then calls on_data on the
 * same thread for each piece of the body. The two share a Transfer, which holds the body and the
 * reason for an early stop. The progress callbacks therefore run inside fetch and hold up the
 * transfer while they work.
 */
#include "desktop/core/http_fetch.hpp"

#include <curl/curl.h>

#include <fmt/core.h>

namespace tovik_app {
namespace {

// `limits` and `progress` point at fetch's own parameters, so a Transfer must not outlive that
// call.
struct Transfer {
  const FetchLimits* limits = nullptr;
  const FetchProgress* progress = nullptr;
  CURL* curl = nullptr;
  std::string body;
  bool started = false;
  bool too_large = false;
};

void announce_start(Transfer& t) {
  if (t.started) return;
  t.started = true;
  if (!t.progress->started) return;
  // libcurl reports -1 when the server gave no length, and the callback then gets nullopt.
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t.progress->started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // The test comes before the append, so the body never grows past the limit. With max_bytes 10
  // and 8 bytes held, a piece of 2 is kept and a piece of 3 ends the transfer.
  if (t.body.size() + length > t.limits->max_bytes) {
    t.too_large = true;
    // Returning fewer bytes than were offered makes libcurl abort with a write error.
    return 0;
  }
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  // The body of an error answer is still collected under the same limit, but it is not reported as
  // progress.
  if (status >= 200 && status < 300) {
    announce_start(t);
    if (t.progress->chunk) t.progress->chunk(length);
  }
  t.body.append(data, length);
  return length;
}

bool is_loopback_http(std::string_view url) {
  for (std::string_view prefix : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/",
                                  "http://[::1]:", "http://[::1]/"}) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

void ensure_curl() {
  // A function-local static is initialised once even when several threads arrive together, so
  // parallel fetches share one global set-up.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)ready;
}

}  // namespace

bool fetchable_url(std::string_view url, const FetchLimits& limits) {
  if (url.starts_with("https://") && url.size() > 8) return true;
  return limits.allow_loopback_http && is_loopback_http(url);
}

std::expected<std::string, std::string> fetch(const std::string& url, const FetchLimits& limits,
                                              const FetchProgress& progress) {
  if (!fetchable_url(url, limits)) return std::unexpected(fmt::format("refusing to fetch {}: not an https address", url));
  ensure_curl();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected("error sending request: cannot start a transfer");
  Transfer transfer;
  transfer.limits = &limits;
  transfer.progress = &progress;
  transfer.curl = curl;
  char error[CURL_ERROR_SIZE] = {};
  const char* protocols = limits.allow_loopback_http ? "http,https" : "https";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
  // Keeps libcurl from using signals for its timeouts, which matters when transfers run on several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limits.total_timeout.count()));
  // A transfer slower than 1 byte per second for 60 seconds is ended, which still catches a
  // stalled download when total_timeout is 0.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Tovik-Desktop/0.8.10");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  // Tested before `code`, because the abort from on_data also shows up there and would hide the
  // real reason behind a general write error.
  if (transfer.too_large) {
    return std::unexpected(fmt::format("the answer from {} is larger than {} bytes", url, limits.max_bytes));
  }
  if (code != CURLE_OK) {
    return std::unexpected(
        fmt::format("error sending request to {}: {}", url, error[0] != '\0' ? error : curl_easy_strerror(code)));
  }
  if (status < 200 || status >= 300) return std::unexpected(fmt::format("update server answered {} for {}", status, url));
  announce_start(transfer);
  return std::move(transfer.body);
}

}  // namespace tovik_app
