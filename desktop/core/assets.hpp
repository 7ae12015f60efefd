#pragma once

// The web client's files, stored in the executable as raw Brotli streams and served to the web
// views under the asset origin.
//
//   const AssetTable& table = embedded_assets();       // generated from the web build at build time
//   const Asset* asset = resolve_asset(table, "/toast"); // "/toast.html"
//   auto body = decompress(*asset);                     // the plain bytes, or an error text
//   std::string_view type = content_type(asset->path);  // "text/html; charset=utf-8"
//
// The table is written by desktop/tools/embed_assets.cpp: every file of the build with its path
// ("/index.html", "/_app/immutable/..."), the SHA-256 of every script ("'sha256-<Base64>'") and, per
// page, the hashes of its inline scripts; lookups go through an open-addressing hash index made at
// build time, so a lookup is one hash and a short probe.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tovik_app {

struct Asset {
  std::string_view path;
  std::span<const unsigned char> brotli;
  std::uint64_t plain_size = 0;
  std::span<const std::string_view> inline_script_hashes;  // pages only
};

struct AssetTable {
  std::span<const Asset> entries;
  std::span<const std::string_view> script_hashes;
  std::span<const std::int32_t> index;  // power-of-two slots holding entry numbers, -1 when free

  const Asset* find(std::string_view path) const;
};

// The table compiled into this executable.
const AssetTable& embedded_assets();

// The hash the index is built with (64-bit FNV-1a).
constexpr std::uint64_t asset_path_hash(std::string_view path) {
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// The file for a request path: the exact entry, else the page of that name ("/overlay" is served
// by "/overlay.html"), else "/index.html" (nullptr only when the table has no main page).
const Asset* resolve_asset(const AssetTable& table, std::string_view path);

std::expected<std::string, std::string> decompress(const Asset& asset);

// The Content-Type for a path, by its extension; "application/octet-stream" when unknown.
std::string_view content_type(std::string_view path);

inline bool is_page(std::string_view path) { return path.ends_with(".html"); }

}  // namespace tovik_app
