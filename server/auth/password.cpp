/*
 * Makes and checks Argon2 password hashes in PHC text form and holds the length limits for
 * passwords. hash_password_blocking draws a salt, runs Argon2id and writes parameters, salt and
 * hash into one string. verify_password_blocking reads such a string in two passes: phc_algorithm
 * settles whether it is a PHC string at all, then parse_argon2_phc takes out what Argon2 needs,
 * and the hash is computed again with those stored values. Changed constants therefore affect new
 * hashes only, and older ones go on verifying.
 */
#include "server/auth/password.hpp"

#include <argon2.h>
#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "server/base/crypto.hpp"
#include "server/db/pool.hpp"

namespace tovik::auth {
namespace {

// Compared with size(), so both limits count bytes: eight ASCII letters or four two-byte letters
// reach the minimum.
constexpr std::size_t min_password_bytes = 8;
constexpr std::size_t max_password_bytes = 128;

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_b64_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool is_value_char(char c) { return is_b64_char(c) || c == '.' || c == '-'; }

bool all_of(std::string_view text, bool (*predicate)(char)) {
  return std::all_of(text.begin(), text.end(), predicate);
}

// The name takes 1 to 32 characters. The value may be empty, but a second "=" in it is refused, as
// is_value_char doesn't admit that sign.
bool is_param(std::string_view field) {
  const auto eq = field.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq > 32) return false;
  return all_of(field.substr(0, eq), is_id_char) && all_of(field.substr(eq + 1), is_value_char);
}

bool is_param_list(std::string_view field) {
  while (true) {
    // Without a comma this is npos, and substr takes the whole rest. A trailing comma leaves an
    // empty last parameter, which is_param refuses.
    const auto comma = field.find(',');
    if (!is_param(field.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    field.remove_prefix(comma + 1);
  }
}

// Gives at least one field and keeps empty ones: "a$$b" becomes "a", "", "b", and an empty text
// one empty field. Callers can therefore read fields[0] unchecked.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  while (true) {
    const auto dollar = text.find('$');
    fields.push_back(text.substr(0, dollar));
    if (dollar == std::string_view::npos) return fields;
    text.remove_prefix(dollar + 1);
  }
}

// The algorithm identifier of a PHC string ($id[$v=N][$params][$salt[$hash]]), or nullopt when the
// text is not in that form.
std::optional<std::string_view> phc_algorithm(std::string_view text) {
  if (text.size() < 2 || text.front() != '$') return std::nullopt;
  const auto fields = split_fields(text.substr(1));
  const std::string_view id = fields[0];
  if (id.empty() || id.size() > 32 || !all_of(id, is_id_char)) return std::nullopt;
  // `i` walks over the optional parts in their fixed order. A part that isn't there leaves it in
  // place, and the comparison at the end refuses whatever no part has claimed.
  std::size_t i = 1;
  if (i < fields.size() && fields[i].starts_with("v=")) {
    const auto version = fields[i].substr(2);
    if (version.empty() || !all_of(version, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    ++i;
  }
  // Salt and hash can't hold "=", so that sign marks a parameter list.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    if (!is_param_list(fields[i])) return std::nullopt;
    ++i;
  }
  if (i < fields.size()) {
    if (fields[i].empty() || !all_of(fields[i], is_value_char)) return std::nullopt;
    ++i;
  }
  if (i < fields.size()) {
    if (fields[i].empty() || !all_of(fields[i], is_b64_char)) return std::nullopt;
    ++i;
  }
  if (i != fields.size()) return std::nullopt;
  return id;
}

std::optional<argon2_type> argon2_variant(std::string_view algorithm) {
  if (algorithm == "argon2id") return Argon2_id;
  if (algorithm == "argon2i") return Argon2_i;
  if (algorithm == "argon2d") return Argon2_d;
  return std::nullopt;
}

// Argon2's work area (19 MiB at our parameters) is mapped for each hash and unmapped after it, as
// the allocator does with every large buffer. Asked for in huge pages it costs a few page faults
// instead of some five thousand, which on a virtual machine were most of a hash's time.
int map_work_area(std::uint8_t** memory, std::size_t bytes) {
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, not as null. The advice after it is only a hint, so its
  // result isn't looked at.
  if (mapped == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  ::madvise(mapped, bytes, MADV_HUGEPAGE);
  *memory = static_cast<std::uint8_t*>(mapped);
  return ARGON2_OK;
}

void unmap_work_area(std::uint8_t* memory, std::size_t bytes) { ::munmap(memory, bytes); }

// What an Argon2 PHC string ($argon2id$v=19$m=..,t=..,p=..$salt$hash) names, as its reference
// decoder reads it: no version field means version 16, the parameters in that order.
struct Argon2Params {
  std::uint32_t version = ARGON2_VERSION_10;
  std::uint32_t memory_kib = 0, passes = 0, lanes = 0;
  std::string salt, hash;
};

std::optional<std::uint32_t> parse_number(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "19x" stops early, and 4294967296 is out of range for 32
  // bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Unpadded standard Base64, as PHC strings carry it.
std::optional<std::string> decode_phc_base64(std::string_view text) {
  std::string padded(text);
  // 22 characters (16 bytes) get two "=" and 43 (32 bytes) get one; the outer % 4 turns the 4 of
  // an already full length into none.
  padded.append((4 - padded.size() % 4) % 4, '=');
  auto decoded = crypto::base64_decode(padded);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::string encode_phc_base64(std::string_view bytes) {
  std::string encoded = crypto::base64_encode(bytes);
  // For an empty text find_last_not_of gives npos, and npos + 1 wraps to 0, so the erase does
  // nothing.
  encoded.erase(encoded.find_last_not_of('=') + 1);
  return encoded;
}

// Expects text that phc_algorithm has accepted, so that there is a first character to skip. It
// asks for more than that check does: only the version may be absent, while parameters, salt and
// hash must all be there.
std::optional<Argon2Params> parse_argon2_phc(std::string_view stored) {
  auto fields = split_fields(stored.substr(1));  // past the leading '$'; fields[0] is the algorithm
  std::size_t i = 1;
  Argon2Params params;
  if (i < fields.size() && fields[i].starts_with("v=")) {
    auto version = parse_number(fields[i].substr(2));
    if (!version) return std::nullopt;
    params.version = *version;
    ++i;
  }
  // Exactly three fields must follow: with a version i is 2 and the size 5, without one 1 and 4.
  if (fields.size() != i + 3) return std::nullopt;
  std::string_view list = fields[i];
  std::uint32_t* targets[] = {&params.memory_kib, &params.passes, &params.lanes};
  const char* names[] = {"m=", "t=", "p="};
  for (int k = 0; k < 3; ++k) {
    const auto comma = list.find(',');
    const std::string_view field = list.substr(0, comma);
    // m and t must have a comma after them and p must not, so a missing parameter, a fourth one or
    // another order is refused.
    if (!field.starts_with(names[k]) || (k < 2) == (comma == std::string_view::npos)) return std::nullopt;
    auto value = parse_number(field.substr(2));
    if (!value) return std::nullopt;
    *targets[k] = *value;
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  auto salt = decode_phc_base64(fields[i + 1]);
  auto hash = decode_phc_base64(fields[i + 2]);
  if (!salt || !hash) return std::nullopt;
  params.salt = std::move(*salt);
  params.hash = std::move(*hash);
  return params;
}

// The raw Argon2 hash of the password under `params` (their salt, their hash's length); nothing
// when Argon2 refuses the parameters.
std::optional<std::string> argon2_raw(std::string_view password, const Argon2Params& params, argon2_type type) {
  // Only the length of params.hash is used here, never its bytes: hashing passes zeros of the
  // wanted length, verifying passes the stored hash.
  std::string out(params.hash.size(), '\0');
  std::string salt = params.salt;
  std::string secret(password);
  argon2_context context{};
  context.out = reinterpret_cast<std::uint8_t*>(out.data());
  context.outlen = static_cast<std::uint32_t>(out.size());
  context.pwd = reinterpret_cast<std::uint8_t*>(secret.data());
  context.pwdlen = static_cast<std::uint32_t>(secret.size());
  context.salt = reinterpret_cast<std::uint8_t*>(salt.data());
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.t_cost = params.passes;
  context.m_cost = params.memory_kib;
  context.lanes = context.threads = params.lanes;
  context.version = params.version;
  context.allocate_cbk = &map_work_area;
  context.free_cbk = &unmap_work_area;
  context.flags = ARGON2_DEFAULT_FLAGS;
  // A failed map_work_area comes out here too, so an empty result can also mean a lack of memory.
  if (argon2_ctx(&context, type) != ARGON2_OK) return std::nullopt;
  return out;
}

}  // namespace

std::expected<void, Refusal> validate_password(std::string_view password) {
  if (password.size() < min_password_bytes) {
    return std::unexpected(refusal(Refusal::Kind::invalid, "Password must be at least 8 characters"));
  }
  if (password.size() > max_password_bytes) {
    return std::unexpected(refusal(Refusal::Kind::invalid, "Password must be at most 128 characters"));
  }
  return {};
}

std::expected<std::string, Refusal> hash_password_blocking(std::string_view password) {
  db::SharedConnection::give_back_while_unused();  // no request holds a connection while it hashes
  const auto failed = [](std::string_view cause) { return std::unexpected(failure("Failed to hash password", cause)); };
  std::array<unsigned char, argon2_salt_bytes> salt{};
  if (!crypto::try_random_bytes(salt)) return failed("the random source failed");
  // The version is set explicitly because the member's default is the old one, meant for strings
  // without a version field.
  Argon2Params params{.version = ARGON2_VERSION_13, .memory_kib = argon2_memory_kib, .passes = argon2_passes,
                      .lanes = argon2_lanes, .salt = std::string(salt.begin(), salt.end()),
                      .hash = std::string(argon2_hash_bytes, '\0')};
  auto hash = argon2_raw(password, params, Argon2_id);
  if (!hash) return failed("Argon2 failed");
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", params.version, params.memory_kib, params.passes,
                     params.lanes, encode_phc_base64(params.salt), encode_phc_base64(*hash));
}

// There are three kinds of answer: an error for text that is no PHC string, such as
// external_password_marker, which lacks the leading "$"; false for another algorithm or for fields
// that can't be read; otherwise the outcome of the comparison.
std::expected<bool, Refusal> verify_password_blocking(std::string_view password, std::string_view stored_hash) {
  db::SharedConnection::give_back_while_unused();
  const auto algorithm = phc_algorithm(stored_hash);
  // No fault of the server, so nothing is logged: such accounts sign in another way.
  if (!algorithm) return std::unexpected(refusal(Refusal::Kind::failed, "Internal error"));
  const auto variant = argon2_variant(*algorithm);
  if (!variant) return false;
  auto params = parse_argon2_phc(stored_hash);
  if (!params) return false;
  auto computed = argon2_raw(password, *params, *variant);
  // Both sides have the same length, as argon2_raw sizes its output by the stored hash. When
  // Argon2 doesn't deliver a hash the answer is false, not an error.
  return computed && constant_time_eq(*computed, params->hash);
}

}  // namespace tovik::auth
