#pragma once

#include <string_view>

namespace tovik::gateway {

// True when some object of the JSON text names a key twice; false for text that is not JSON.
bool has_duplicate_keys(std::string_view json_text);

}  // namespace tovik::gateway
