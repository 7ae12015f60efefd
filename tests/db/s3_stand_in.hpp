#pragma once

// Object storage for one test: the loopback S3 server of tests/node, a Storage over its bucket
// that notes the keys it writes in `written`, and objects put beside it as another deployment would.
//
//   S3StandIn s3;                                   // ASSERT_TRUE(s3.ready()) before use
//   s3.note_in(std::make_shared<db::WrittenObjects>(pool, clock));
//   s3.put("attachments/<id>");                     // nobody noted it
//   db::remove_orphaned_objects(*pool, *s3.storage, cutoff);
//   EXPECT_TRUE(s3.present("attachments/<id>"));

#include <chrono>
#include <memory>
#include <string>

#include "server/base/outbound_http.hpp"
#include "server/base/s3_client.hpp"
#include "server/base/storage.hpp"
#include "tests/base/support/s3_test_server.hpp"

namespace tovik::testing {

class S3StandIn {
 public:
  S3StandIn() {
    if (!S3TestServer::installed() || !server_.started()) return;
    http_ = OutboundHttp::build({.timeout = std::chrono::seconds(10), .max_redirects = 0, .guarded = false}).value();
    const s3::Credentials credentials{S3TestServer::access_key, S3TestServer::secret_key};
    auto bucket = s3::Bucket::create(S3TestServer::bucket, "auto", server_.endpoint(), credentials, http_).value();
    bucket_ = std::make_unique<s3::Bucket>(bucket);
    storage = std::make_shared<Storage>(server_.endpoint() + "/" + S3TestServer::bucket, bucket, bucket);
  }

  // From now on `storage` notes and forgets its keys in `written`.
  void note_in(std::shared_ptr<WrittenKeys> written) {
    storage = std::make_shared<Storage>(storage->public_url(), *bucket_, *bucket_, std::move(written));
  }

  bool ready() const { return storage != nullptr; }
  const S3TestServer& server() const { return server_; }

  // The address a row keeps for an image key.
  std::string address(const std::string& key) const { return storage->public_url() + "/" + key; }

  bool put(const std::string& key) const { return bucket_->put_object(key, "bytes", "application/octet-stream").has_value(); }
  bool present(const std::string& key) const { return bucket_->object_size(key).has_value(); }

  std::shared_ptr<Storage> storage;

 private:
  S3TestServer server_;
  std::shared_ptr<OutboundHttp> http_;
  std::unique_ptr<s3::Bucket> bucket_;
};

}  // namespace tovik::testing
