// Runs the multipart reader on arbitrary bodies. The first byte picks the boundary's length (1 to
// 16), the bytes after it are the boundary, the rest is the body. Besides crashes and sanitizer
// reports it stops on broken invariants: views stay inside the body, no part body holds a delimiter,
// an error repeats, and parts written back out read back the same.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/multipart.hpp"
#include "tests/support/multipart_body.hpp"

namespace {

using namespace tovik::http;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

struct Part {
  multipart::PartHead head;
  std::string_view bytes;
  bool read = false;
};

struct Outcome {
  std::vector<Part> parts;
  bool failed = false;
};

// Reads every part; `read_mask` decides per part whether its bytes are read or skipped.
Outcome read_parts(std::string_view body, std::string_view boundary, std::uint8_t read_mask) {
  multipart::Reader reader(body, boundary);
  const std::string delimiter = "\r\n--" + std::string(boundary);
  Outcome out;
  for (std::size_t index = 0;; ++index) {
    require(index <= body.size(), "more parts than bytes");
    auto head = reader.next_part();
    if (!head) {
      const auto again = reader.next_part();
      require(!again && again.error().kind == head.error().kind, "an error does not repeat");
      out.failed = true;
      return out;
    }
    if (!*head) return out;
    Part part{std::move(**head), {}, false};
    if ((read_mask >> (index % 8)) & 1) {
      auto bytes = reader.body();
      if (bytes) {
        require(bytes->data() >= body.data() && bytes->data() + bytes->size() <= body.data() + body.size(),
                "part body outside the request body");
        require(bytes->find(delimiter) == std::string_view::npos, "part body holds a delimiter");
        part.bytes = *bytes;
        part.read = true;
      }
    }
    out.parts.push_back(std::move(part));
  }
}

// Whether a text survives being written between double quotes by the test body builder.
bool quotable(std::string_view text) { return text.find_first_of("\"\\\r\n") == std::string_view::npos; }

void check_round_trip(const Outcome& first, std::string_view boundary) {
  if (first.failed || boundary.find_first_of("\r\n") != std::string_view::npos) return;
  tovik::testing::MultipartBody form{std::string(boundary)};
  for (const auto& part : first.parts) {
    if (!part.read || !quotable(part.head.name) || (part.head.filename && !quotable(*part.head.filename))) return;
    if (part.head.content_type && !quotable(*part.head.content_type)) return;
    if (part.head.content_type && part.head.content_type->empty()) return;
    form.file(part.head.name, part.head.filename, part.bytes, part.head.content_type);
  }
  const std::string body = form.finish();
  const auto second = read_parts(body, boundary, 0xff);
  require(!second.failed, "written parts do not read back");
  require(second.parts.size() == first.parts.size(), "written parts read back in another number");
  for (std::size_t i = 0; i < first.parts.size(); ++i) {
    const auto& a = first.parts[i];
    const auto& b = second.parts[i];
    require(a.head.name == b.head.name && a.head.filename == b.head.filename, "part head changed");
    require(a.head.content_type == b.head.content_type, "part content type changed");
    require(a.bytes == b.bytes, "part bytes changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t boundary_size = 1 + data[0] % 16;
  if (size < 1 + boundary_size) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view boundary = input.substr(1, boundary_size);
  const std::string_view body = input.substr(1 + boundary_size);
  const auto all = read_parts(body, boundary, 0xff);
  read_parts(body, boundary, data[0]);
  check_round_trip(all, boundary);
  return 0;
}
