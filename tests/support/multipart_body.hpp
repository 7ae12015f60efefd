#pragma once

// Builds "multipart/form-data" bodies the way browsers and curl send them, for tests, benchmarks
// and the multipart fuzz target.
//
//   MultipartBody form;
//   form.field("content", "hello").file("file", "cat.png", png_bytes, "image/png");
//   request.headers.add("content-type", form.content_type());
//   request.body = form.finish();

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovik::testing {

class MultipartBody {
 public:
  explicit MultipartBody(std::string boundary = "----tovikFormBoundary7MA4YWxkTrZu0gW")
      : boundary_(std::move(boundary)) {}

  const std::string& boundary() const { return boundary_; }
  std::string content_type() const { return "multipart/form-data; boundary=" + boundary_; }

  MultipartBody& field(std::string_view name, std::string_view value) {
    return part("form-data; name=\"" + std::string(name) + "\"", std::nullopt, value);
  }
  MultipartBody& file(std::string_view name, std::optional<std::string_view> filename, std::string_view bytes,
                      std::optional<std::string_view> type = "application/octet-stream") {
    std::string disposition = "form-data; name=\"" + std::string(name) + "\"";
    if (filename) disposition += "; filename=\"" + std::string(*filename) + "\"";
    return part(disposition, type, bytes);
  }
  // A part with a disposition written by the caller (or none at all).
  MultipartBody& part(std::optional<std::string> disposition, std::optional<std::string_view> type,
                      std::string_view bytes) {
    body_ += "--" + boundary_ + "\r\n";
    if (disposition) body_ += "Content-Disposition: " + *disposition + "\r\n";
    if (type) body_ += "Content-Type: " + std::string(*type) + "\r\n";
    body_ += "\r\n";
    body_.append(bytes);
    body_ += "\r\n";
    return *this;
  }

  // The body with its closing delimiter.
  std::string finish() const { return body_ + "--" + boundary_ + "--\r\n"; }
  // The body so far, without the closing delimiter.
  const std::string& unfinished() const { return body_; }

 private:
  std::string boundary_;
  std::string body_;
};

}  // namespace tovik::testing
