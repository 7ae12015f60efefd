find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json url)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(OATH REQUIRED IMPORTED_TARGET liboath)
pkg_check_modules(MAGIC REQUIRED IMPORTED_TARGET libmagic)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)

# The server's allocator, linked with the transport so the executable and everything that runs the
# server in-process use it. Its threads free what others allocated all the time (a connection start's
# co-member list and frames, freed by the delivery and I/O threads); glibc's arenas spent a third
# of the server's CPU on that in a mass reconnect. The sanitizers bring an allocator of their own.
add_library(tovik_allocator INTERFACE)
if(NOT TOVIK_SANITIZE)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  target_link_libraries(tovik_allocator INTERFACE PkgConfig::JEMALLOC)
endif()
