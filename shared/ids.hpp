#pragma once

#include <string>

namespace tovik {

// A fresh random UUID version 4 as 36 lower-case characters ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
// Takes its bytes from the operating system's cryptographic source; a failure of that source ends the
// process. Safe to call from any thread.
std::string new_id();

}  // namespace tovik
