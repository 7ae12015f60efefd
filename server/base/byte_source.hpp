#pragma once

// Bytes given in order, a piece at a time, for answers too large to hold whole: an uploaded file, an
// object in the store, or bytes already in memory with what must live as long as they are sent. A
// response carries one as its body (http::Response::source) and the transport drains it in bounded
// pieces after the head, so a download holds one piece however large its file is.
//
//   auto file = uploads::open_file(uploads_dir, id);   // expected<unique_ptr<ByteSource>, text>
//   std::array<char, 65536> piece;
//   for (;;) {
//     auto n = (*file)->read(piece);
//     if (!n) return fail(n.error());
//     if (*n == 0) break;                               // all size() bytes were given
//     send(piece.data(), *n);
//   }

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace tovik {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Every byte the source gives, known before the first read.
  virtual std::uint64_t size() const = 0;
  // The next bytes into `into`, at most its size: how many, 0 only once all size() bytes were given;
  // or why the source failed (the bytes given so far stay valid).
  virtual std::expected<std::size_t, std::string> read(std::span<char> into) = 0;
  // Whether a read may wait on the network (an object store) rather than the local disk: such
  // reads never run on an I/O thread.
  virtual bool reads_wait() const { return false; }
};

// Bytes in memory; `keep` lives as long as the source (a turn that bounds how many such answers
// are held at once, say).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes, std::shared_ptr<void> keep = {})
      : bytes_(std::move(bytes)), keep_(std::move(keep)) {}

  std::uint64_t size() const override { return bytes_.size(); }
  std::expected<std::size_t, std::string> read(std::span<char> into) override;

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
  std::shared_ptr<void> keep_;
};

// Every byte of a source as one text, for tests and small sources.
std::expected<std::string, std::string> read_all(ByteSource& source);

}  // namespace tovik
