/*
 * Maps a request path to an embedded file, unpacks that file and names its media type.
 * resolve_asset makes up to three probes through AssetTable::find, and the entry it returns feeds
 * decompress and content_type. Nothing is cached, so each decompress call decodes again into a new
 * string.
 */
#include "desktop/core/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace tovik_app {

const Asset* AssetTable::find(std::string_view path) const {
  if (index.empty()) return nullptr;
  // Masking replaces a modulo only because the slot count is a power of two: with 8 slots the mask
  // is 7, and a probe past slot 7 wraps to 0.
  const std::size_t mask = index.size() - 1;
  for (std::size_t slot = asset_path_hash(path) & mask;; slot = (slot + 1) & mask) {
    const std::int32_t entry = index[slot];
    // A free slot ends the search, so the index must keep at least one or a missing path would
    // loop forever.
    if (entry < 0) return nullptr;
    if (entries[static_cast<std::size_t>(entry)].path == path) return &entries[static_cast<std::size_t>(entry)];
  }
}

const Asset* resolve_asset(const AssetTable& table, std::string_view path) {
  if (const Asset* exact = table.find(path)) return exact;
  if (const Asset* page = table.find(std::string(path) + ".html")) return page;
  return table.find("/index.html");
}

std::expected<std::string, std::string> decompress(const Asset& asset) {
  std::string out(asset.plain_size, '\0');
  // Holds the buffer's capacity going in and the number of bytes written coming out.
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.plain_size) {
    return std::unexpected("corrupt embedded file " + std::string(asset.path));
  }
  return out;
}

std::string_view content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".wav", "audio/wav"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // The match is case-sensitive, and the dot keeps ".js" from matching "a.mjs".
  for (const auto& [extension, type] : types) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace tovik_app
