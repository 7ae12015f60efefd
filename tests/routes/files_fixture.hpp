#pragma once

// The messaging scene (messaging_fixture.hpp) with requests of any body type, for the file, report,
// preview, GIF and relay routes. The shared outbound client is built guarded, with short time-outs a
// test may choose; stand-ins are reached through TOVIK_TEST_HOST_REDIRECT as in the server.

#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/base/outbound_http.hpp"
#include "server/base/outside_calls.hpp"
#include "server/base/ttl_cache.hpp"
#include "tests/base/support/loopback_http_server.hpp"
#include "tests/base/support/test_certificates.hpp"
#include "tests/routes/messaging_fixture.hpp"
#include "tests/support/route_call.hpp"

namespace tovik::routes::testing {

// Whether `address` is `stem` (an image address up to its change's seconds) followed by the unique
// part every stored image gets and ".jpg".
inline bool is_image_named(std::string_view address, std::string_view stem) {
  static const std::regex unique("-[0-9a-f]{16}\\.jpg");
  return address.starts_with(stem) &&
         std::regex_match(address.begin() + static_cast<std::ptrdiff_t>(stem.size()), address.end(), unique);
}

struct RequestParts {
  std::vector<std::string> params;
  std::string query;
  std::optional<std::string> body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  http::BodyError body_error = http::BodyError::none;
};

class FilesTest : public MessagingTest {
 protected:
  FilesTest() {
    state_.http_client = OutboundHttp::build().value();
    state_.outside_calls = std::make_shared<OutsideCalls>();
    state_.link_preview_cache = std::make_shared<LinkPreviewCache>();
    state_.enclave_hosts_cache = std::make_shared<EnclaveHostsCache>(1, std::chrono::seconds(300));
  }
  ~FilesTest() override {
    for (const auto& name : env_set_) ::unsetenv(name.c_str());
  }

  // The shared client with another total time-out, for tests of slow outside hosts.
  void use_client_timeout(std::chrono::milliseconds timeout) {
    OutboundHttp::Options options;
    options.timeout = timeout;
    state_.http_client = OutboundHttp::build(options).value();
  }

  // Sets an environment variable for the rest of the test.
  void set_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    env_set_.push_back(name);
  }
  void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

  // Runs the route of `handler` as `user_id` (empty: no Authorization header) through the service.
  template <class Handler>
  Answer send(Handler handler, const std::string& user_id, RequestParts parts) {
    http::Request request;
    request.query = std::move(parts.query);
    if (!user_id.empty()) request.headers.add("authorization", "Bearer " + token(user_id));
    if (!parts.content_type.empty()) request.headers.add("content-type", parts.content_type);
    for (const auto& [name, value] : parts.headers) request.headers.add(name, value);
    if (parts.body) request.body = std::move(*parts.body);
    request.body_error = parts.body_error;
    // The answer comes from this call's own response: tests send from several threads at once, and
    // only the copy kept for header() is shared.
    http::Response response = tovik::testing::run_route(state_, handler, std::move(request), parts.params);
    Answer answer = answer_of(response);
    std::lock_guard lock(last_response_mutex_);
    last_response_ = std::move(response);
    return answer;
  }

  // A JSON body as `user_id`.
  template <class Handler>
  Answer send_json(Handler handler, const std::string& user_id, std::string body, std::vector<std::string> params = {}) {
    return send(handler, user_id, {std::move(params), {}, std::move(body), "application/json", {}});
  }

  // Points host names at loopback stand-ins for the rest of the test.
  void redirect_hosts(std::initializer_list<std::pair<std::string_view, const tovik::testing::LoopbackHttpServer*>> hosts) {
    std::string entries;
    for (const auto& [name, server] : hosts) entries += (entries.empty() ? "" : ",") + server->redirect_entry(name);
    set_env("TOVIK_TEST_HOST_REDIRECT", entries);
  }

  // The test authority and a certificate for every outside host name the tests use.
  const tovik::testing::TestCertificates& certificates() {
    if (!certificates_) {
      certificates_ = std::make_unique<tovik::testing::TestCertificates>(
          std::vector<std::string>{"api.giphy.com", "api.tinfoil.sh", "enclave-a.tinfoil.sh", "inference.tinfoil.sh",
                                   "pages.test", "github.com", "api.github.com", "steamcommunity.com",
                                   "api.steampowered.com", "oauth2.googleapis.com", "www.googleapis.com"});
      set_env("TOVIK_TEST_CA_FILE", certificates_->ca_file());
    }
    return *certificates_;
  }
  tovik::testing::TlsFiles tls() { return {certificates().cert_file(), certificates().key_file()}; }

  // A header of the last answer ("" when absent).
  std::string header(std::string_view name) const {
    std::lock_guard lock(last_response_mutex_);
    const std::string* value = last_response_.headers.find(name);
    return value ? *value : std::string();
  }

  mutable std::mutex last_response_mutex_;
  http::Response last_response_;  // of the latest send() to finish
  std::vector<std::string> env_set_;
  std::unique_ptr<tovik::testing::TestCertificates> certificates_;
};

}  // namespace tovik::routes::testing
