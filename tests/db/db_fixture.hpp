#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <cstdlib>

#include "server/db/pool.hpp"

namespace tovik::db::testing {

// A database file in a fresh temporary folder, removed with the fixture.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() /
           ("tovik-db-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(dir_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string file(const std::string& name = "test.db") const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

inline Options file_options(const std::string& path) {
  Options options;
  options.path = path;
  options.create_if_missing = true;
  return options;
}

template <class T>
T expect_ok(Result<T> result, const char* what = "") {
  if (!result) {
    ADD_FAILURE() << what << ": " << result.error().message;
    if constexpr (std::is_default_constructible_v<T>) {
      return T{};
    } else {
      std::abort();
    }
  }
  return std::move(*result);
}

inline void expect_ok(Result<void> result, const char* what = "") {
  if (!result) ADD_FAILURE() << what << ": " << result.error().message;
}

}  // namespace tovik::db::testing
