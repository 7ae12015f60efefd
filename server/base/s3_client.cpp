/*
 * Talks to an S3 bucket over HTTP, signing requests with AWS Signature Version 4. Bucket::create
 * splits the endpoint into the origin, host header and base path that later requests reuse. The
 * object methods call request, which builds the encoded path, and send_signed, which hashes the
 * body, signs, sends and turns transport errors, incomplete bodies and unsuccessful statuses into
 * a Failure. The signature covers the path and the headers as they stand when sign_v4 runs, so
 * neither may change between signing and sending.
 */
#include "server/base/s3_client.hpp"

#include <charconv>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <utility>

#include "server/base/crypto.hpp"

namespace tovik::s3 {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters, since tolower is undefined for negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Header value as signed: surrounding spaces removed, inner runs of spaces folded to one.
std::string canonical_value(std::string_view value) {
  std::string out;
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A space is only remembered here and written before the next other character, so leading
      // and trailing ones vanish: "  a   b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string amz_date(Timestamp instant) {
  const auto seconds = static_cast<std::time_t>(unix_seconds(instant));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // Eight date digits, "T", six time digits and "Z" make 16 characters, and the terminator is the
  // 17th.
  char text[17];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// The store's own description of a refused request: "<Code>: <Message>" from its XML error body.
std::string xml_element(std::string_view body, std::string_view tag) {
  const std::string open = std::string("<").append(tag).append(">");
  const std::string close = std::string("</").append(tag).append(">");
  // Takes the first element of that name, and only if its opening tag has no attributes; entities
  // in the text stay undecoded. A missing or unclosed element gives "".
  const auto start = body.find(open);
  if (start == std::string_view::npos) return "";
  const auto from = start + open.size();
  const auto end = body.find(close, from);
  return end == std::string_view::npos ? "" : std::string(body.substr(from, end - from));
}

// Builds a text such as "HTTP 403 Forbidden: AccessDenied - Access Denied". An answer without a
// body, as to a HEAD request, leaves just the status part.
std::string describe_refusal(const OutboundResponse& response) {
  std::string out = std::string("HTTP ").append(std::to_string(response.status));
  if (const auto reason = reason_phrase(response.status); !reason.empty()) out.append(" ").append(reason);
  const auto code = xml_element(response.body, "Code");
  const auto message = xml_element(response.body, "Message");
  if (!code.empty()) out += ": " + code;
  if (!message.empty()) out += (code.empty() ? ": " : " - ") + message;
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) { return crypto::to_hex(crypto::sha256(data)); }

// Percent-encodes each byte outside the unreserved characters but keeps "/", so a key's folders
// remain path segments: "a b/c+d.jpg" becomes "a%20b/c%2Bd.jpg". The same encoded text is signed
// and sent.
std::string encode_key(std::string_view key) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep c >> 4 between 0 and 15, also for the non-ASCII bytes of UTF-8.
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
    }
  }
  return out;
}

std::string sign_v4(const SigningRequest& request, const Credentials& credentials) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : request.headers) headers.emplace_back(lower(h.name), canonical_value(h.value));
  // Sorting comes after lowercasing, because the signature demands the order of the lowercase
  // names, and the signed list must follow the same order as the header lines.
  std::sort(headers.begin(), headers.end());

  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ";";
    signed_headers += name;
  }
  // Each canonical header already ends in a newline, so the further one yields the empty line that
  // the format requires before the signed names.
  const std::string canonical_request = std::string(request.method) + "\n" + std::string(request.canonical_uri) + "\n" +
                                        std::string(request.canonical_query) + "\n" + canonical_headers + "\n" +
                                        signed_headers + "\n" + std::string(request.payload_sha256_hex);

  // The day is cut from the full timestamp, so the scope and the string to sign cannot disagree
  // around midnight.
  const std::string_view date = request.amz_date.substr(0, 8);
  const std::string scope =
      std::string(date) + "/" + std::string(request.region) + "/" + std::string(request.service) + "/aws4_request";
  const std::string string_to_sign =
      "AWS4-HMAC-SHA256\n" + std::string(request.amz_date) + "\n" + scope + "\n" + sha256_hex(canonical_request);

  using crypto::as_string_view;
  using crypto::hmac_sha256;
  // Each HMAC result is the key of the next, as raw bytes and not hex, which ties the signing key
  // to one day, region and service. The order is fixed by the protocol.
  const auto k_date = hmac_sha256("AWS4" + credentials.secret_access_key, date);
  const auto k_region = hmac_sha256(as_string_view(k_date), request.region);
  const auto k_service = hmac_sha256(as_string_view(k_region), request.service);
  const auto k_signing = hmac_sha256(as_string_view(k_service), "aws4_request");
  const auto signature = hmac_sha256(as_string_view(k_signing), string_to_sign);

  return "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope + ", SignedHeaders=" +
         signed_headers + ", Signature=" + crypto::to_hex(signature);
}

std::expected<Bucket, std::string> Bucket::create(std::string name, std::string region, std::string endpoint,
                                                  Credentials credentials, std::shared_ptr<const OutboundHttp> http,
                                                  Clock clock) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0) != CURLUE_OK)
    return std::unexpected("invalid endpoint URL: " + endpoint);
  const auto part = [&](CURLUPart which) -> std::string {
    char* text = nullptr;
    // A part the URL lacks becomes "", which is how a missing port is noticed below. The text
    // belongs to curl and is copied before curl_free.
    if (curl_url_get(url.get(), which, &text, 0) != CURLUE_OK) return "";
    std::string out(text);
    curl_free(text);
    return out;
  };
  const std::string scheme = lower(part(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return std::unexpected("endpoint must be an http or https URL");
  const std::string host = part(CURLUPART_HOST);
  const std::string port = part(CURLUPART_PORT);  // only when written in the URL

  Bucket bucket;
  bucket.name_ = std::move(name);
  bucket.region_ = std::move(region);
  // The port has to be in the signed host value when the endpoint names one: host "store" with
  // port 9000 gives "store:9000".
  bucket.host_header_ = port.empty() ? host : host + ":" + port;
  bucket.origin_ = scheme + "://" + bucket.host_header_;
  // Trailing slashes go because request adds its own "/": "/s3/" becomes "/s3", and the "/" that
  // curl reports for an endpoint without a path becomes empty.
  bucket.base_path_ = part(CURLUPART_PATH);
  while (!bucket.base_path_.empty() && bucket.base_path_.back() == '/') bucket.base_path_.pop_back();
  bucket.credentials_ = std::move(credentials);
  bucket.http_ = std::move(http);
  bucket.clock_ = std::move(clock);
  return bucket;
}

// These headers are added to PUT requests only and are signed with them. No lock guards the list,
// so fill it before other threads use the bucket.
void Bucket::add_put_header(std::string name, std::string value) {
  put_headers_.push_back({lower(name), std::move(value)});
}

std::expected<OutboundResponse, Failure> Bucket::request(std::string_view method, std::string_view key,
                                                             std::string_view body, std::string_view content_type,
                                                             std::vector<OutboundHeader> headers,
                                                             std::size_t max_body_bytes) const {
  // The bucket name goes into the path, not the host, so the host header stays the same for every
  // bucket of an endpoint.
  const std::string path = base_path_ + "/" + encode_key(name_) + "/" + encode_key(key);
  if (method == "PUT") headers.insert(headers.begin(), put_headers_.begin(), put_headers_.end());
  return send_signed(method, path, body, content_type, std::move(headers), max_body_bytes);
}

std::expected<OutboundResponse, Failure> Bucket::send_signed(std::string_view method, const std::string& path,
                                                                 std::string_view body,
                                                                 std::string_view content_type,
                                                                 std::vector<OutboundHeader> headers,
                                                                 std::size_t max_body_bytes) const {
  const std::string payload_hash = sha256_hex(body);

  OutboundRequest out;
  out.method = std::string(method);
  out.url = origin_ + path;
  out.body = std::string(body);
  // x-amz-date must stay second in this list, because the signing request below reads it as
  // headers[1].
  out.headers = {
      {"host", host_header_}, {"x-amz-date", amz_date(clock_.wall())}, {"x-amz-content-sha256", payload_hash}};
  if (!content_type.empty()) out.headers.push_back({"content-type", std::string(content_type)});
  out.headers.insert(out.headers.end(), headers.begin(), headers.end());
  out.max_body_bytes = max_body_bytes;

  SigningRequest signing{method, path, "", out.headers, payload_hash, region_, "s3", out.headers[1].value};
  // Added after signing, since the authorization header cannot cover itself.
  out.headers.push_back({"authorization", sign_v4(signing, credentials_)});

  auto response = http_->send(out);
  if (!response) return std::unexpected(Failure{response.error().message});
  // An incomplete body is a failure whatever the status, so no caller takes part of an answer for
  // the whole.
  if (response->body_outcome != BodyOutcome::complete) return std::unexpected(Failure{response->body_error});
  if (!response->success()) {
    // The status is checked as well as the code because the answer to a HEAD request has no body
    // to read a code from.
    const bool no_such_key = response->status == 404 || xml_element(response->body, "Code") == "NoSuchKey";
    return std::unexpected(Failure{describe_refusal(*response), no_such_key});
  }
  return std::move(*response);
}

std::expected<void, std::string> Bucket::put_object(std::string_view key, std::string_view bytes,
                                                    std::string_view content_type) const {
  auto response = request("PUT", key, bytes, content_type);
  if (!response) return std::unexpected(std::move(response.error().description));
  return {};
}

std::expected<std::uint64_t, Failure> Bucket::object_size(std::string_view key) const {
  auto response = request("HEAD", key, "", "");
  // Passes on the whole Failure, so the caller can tell a missing object from other errors; the
  // other object methods keep only the description.
  if (!response) return std::unexpected(std::move(response.error()));
  const std::string* length = response->header("content-length");
  std::uint64_t size = 0;
  // A missing header, one that does not start with a digit and one too large for 64 bits all end
  // as an unknown size.
  if (length == nullptr || std::from_chars(length->data(), length->data() + length->size(), size).ec != std::errc())
    return std::unexpected(Failure{"object size unknown"});
  return size;
}

std::expected<std::string, std::string> Bucket::get_range(std::string_view key, std::uint64_t first,
                                                          std::size_t count) const {
  // The end of a range is inclusive, so an empty one cannot be written: first + count - 1 would
  // lie before first.
  if (count == 0) return std::string();
  // For first 100 and count 50 this is "bytes=100-149".
  const std::string range = "bytes=" + std::to_string(first) + "-" + std::to_string(first + count - 1);
  // count is also the body limit, in case the store ignores the range and sends the whole object.
  auto response = request("GET", key, "", "", {{"range", range}}, count);
  if (!response) return std::unexpected(std::move(response.error().description));
  // A success other than 206 carries the object from its start, which fits the request only when
  // first is 0. The result may be shorter than count where the object ends.
  if (response->status != 206 && first != 0)
    return std::unexpected("range " + range + " answered " + std::to_string(response->status));
  return std::move(response->body);
}

std::expected<void, std::string> Bucket::delete_object(std::string_view key) const {
  auto response = request("DELETE", key, "", "");
  // A 404 that reaches this point is reported like any other failure.
  if (!response) return std::unexpected(std::move(response.error().description));
  return {};
}

}  // namespace tovik::s3
