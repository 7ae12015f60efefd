#include "server/base/log.hpp"

#include <cstdio>
#include <string>

namespace tovik::log {

void line(std::string_view text) {
  std::string whole;
  whole.reserve(text.size() + 1);
  whole.append(text);
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tovik::log
