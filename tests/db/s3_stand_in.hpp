#pragma once

// Object storage for one test: the loopback S3 server of tests/node, a Storage over its bucket, and
// the stand-in's controls (an object's age, failing listings).
//
//   S3StandIn s3;                       // ASSERT_TRUE(s3.ready()) before use
//   s3.put("attachments/<id>"); s3.age("attachments/<id>", 3600s);
//   db::remove_orphaned_objects(pool, *s3.storage, cutoff);
//   EXPECT_FALSE(s3.present("attachments/<id>"));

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

  bool ready() const { return storage != nullptr; }
  const S3TestServer& server() const { return server_; }

  // The address a row keeps for an image key.
  std::string address(const std::string& key) const { return storage->public_url() + "/" + key; }

  bool put(const std::string& key) const { return bucket_->put_object(key, "bytes", "application/octet-stream").has_value(); }
  bool present(const std::string& key) const { return bucket_->object_size(key).has_value(); }

  // The object's last-modified time becomes `ago` before now (negative: after now).
  bool age(const std::string& key, std::chrono::seconds ago) const {
    return control("/__test/age?key=" + s3::encode_query_part(key) + "&seconds=" + std::to_string(ago.count()));
  }
  // Listings after the next `pages` pages answer 500; a large number lets them through again.
  bool fail_listings_after(int pages) const { return control("/__test/fail-listings?after=" + std::to_string(pages)); }

  std::shared_ptr<Storage> storage;

 private:
  bool control(const std::string& target) const {
    OutboundRequest request;
    request.method = "POST";
    request.url = server_.endpoint() + target;
    auto answer = http_->send(request);
    return answer && answer->status == 204;
  }

  S3TestServer server_;
  std::shared_ptr<OutboundHttp> http_;
  std::unique_ptr<s3::Bucket> bucket_;
};

}  // namespace tovik::testing
