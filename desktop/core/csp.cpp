/*
 * Builds the content security policy in two steps. content_policy turns the host settings into an
 * ordered list of directives, and assemble_policy flattens such a list into one header value,
 * adding the script hashes on the way. Neither keeps any state, so a caller can inspect or change
 * the list between the two calls.
 */
#include "desktop/core/csp.hpp"

namespace tovik_app {

std::vector<Directive> content_policy(const PolicyHosts& hosts) {
  std::vector<Directive> policy = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
      {"worker-src", {"'self'", "blob:"}},
      {"img-src",
       {"'self'", "blob:", "data:", "https://cdn.tovik.app", "https://*.giphy.com", "https://i.ytimg.com",
        "https://*.ytimg.com"}},
      {"connect-src",
       {"'self'", "http://" + hosts.local_server, "ws://" + hosts.local_server, "https://api.tovik.app",
        "wss://api.tovik.app", "https://rtc.tovik.app", "wss://rtc.tovik.app", "https://tovik.livekit.cloud",
        "wss://tovik.livekit.cloud", "https://*.livekit.cloud", "wss://*.livekit.cloud",
        "https://*.turn.livekit.cloud", "https://updates.tovik.app", "https://*.tinfoil.sh",
        "https://api.openai.com"}},
      {"media-src", {"'self'", "blob:", "https://*.giphy.com"}},
      {"style-src", {"'self'", "'unsafe-inline'", "https://fonts.googleapis.com"}},
      {"font-src", {"'self'", "https://fonts.gstatic.com"}},
      {"frame-src",
       {"'self'", "https://www.youtube-nocookie.com", "https://www.youtube.com", "https://www.tiktok.com"}},
      {"frame-ancestors", {"'none'"}},
      {"base-uri", {"'self'"}},
      {"form-action", {"'self'"}},
  };
  // The entry is found by name, so the order of the table above can change freely; renaming
  // "frame-src" there without changing it here would drop the extra sources.
  for (auto& directive : policy) {
    if (directive.name == "frame-src") {
      directive.sources.insert(directive.sources.end(), hosts.extra_frame_sources.begin(),
                               hosts.extra_frame_sources.end());
    }
  }
  return policy;
}

std::string assemble_policy(std::span<const Directive> directives, std::span<const std::string_view> script_hashes,
                            std::span<const std::string_view> page_hashes) {
  std::string out;
  for (const Directive& directive : directives) {
    // Writing the separator before each later directive leaves none at the end: base-uri and
    // form-action give "base-uri 'self'; form-action 'self'".
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const std::string& source : directive.sources) {
      out += ' ';
      out += source;
    }
    // Hashes are copied as given, so each must already carry its quotes and algorithm prefix, as
    // in 'sha256-...'.
    if (directive.name == "script-src") {
      for (std::string_view hash : script_hashes) {
        out += ' ';
        out += hash;
      }
      for (std::string_view hash : page_hashes) {
        out += ' ';
        out += hash;
      }
    }
  }
  return out;
}

}  // namespace tovik_app
