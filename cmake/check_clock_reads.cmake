# Run by tovik_add_layer before a layer builds: cmake -DLIST=<file> -P this script.
# The server reads the time from AppState::clock (or from the clock or instant its caller hands it),
# and waits that the operating system keeps in real time read machine_time; both live in
# server/base/clock.hpp. Any other reading of the system or steady clock fails the build.
cmake_minimum_required(VERSION 3.25)
# LIST sets LAYER (the folder under server/) and FILES.
include(${LIST})
set(call "(^|[^A-Za-z0-9_.>])now[ \t]*\\([ \t]*\\)")
set(clock_member "(system_clock|steady_clock|high_resolution_clock|utc_clock|file_clock)[ \t]*::[ \t]*now")
set(c_time "(^|[^A-Za-z0-9_.>])(time|gettimeofday|clock_gettime|timespec_get)[ \t]*\\(")
set(refused "")
foreach(source IN LISTS FILES)
  file(RELATIVE_PATH shown ${CMAKE_CURRENT_LIST_DIR}/.. ${source})
  if(shown STREQUAL "server/base/clock.hpp")
    continue()
  endif()
  file(STRINGS ${source} lines REGEX "now|time|clock")
  foreach(line IN LISTS lines)
    # What a comment says is no reading.
    string(REGEX REPLACE "(^|[ \t])//.*$" "" code "${line}")
    if(code MATCHES "${call}" OR code MATCHES "${clock_member}" OR code MATCHES "${c_time}")
      string(STRIP "${line}" text)
      string(APPEND refused "\n  ${shown}: ${text}")
    endif()
  endforeach()
endforeach()
if(refused)
  message(FATAL_ERROR "server/${LAYER} reads the time past the server's clock; read AppState::clock (pass "
                      "it, or the instant, down to a layer without AppState), or machine_time for a wait "
                      "that the operating system keeps in real time (server/base/clock.hpp):${refused}")
endif()
