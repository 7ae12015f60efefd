# Run by tovik_add_layer before a layer builds: cmake -DLIST=<file> -DSTAMP=<file> -P this script.
cmake_minimum_required(VERSION 3.25)
# LIST sets LAYER (the folder under server/), ALLOWED (the folders it may include) and FILES.
include(${LIST})
set(refused "")
foreach(source IN LISTS FILES)
  file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]server/")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "server/[^\">]*" header "${line}")
    string(REGEX MATCH "^server/([^/]+)/" folder_match "${header}")
    set(folder "${CMAKE_MATCH_1}")
    if(NOT folder_match OR NOT folder IN_LIST ALLOWED)
      file(RELATIVE_PATH shown ${CMAKE_CURRENT_LIST_DIR}/.. ${source})
      string(APPEND refused "\n  ${shown}: ${header}")
    endif()
  endforeach()
endforeach()
if(refused)
  string(REPLACE ";" ", " allowed_text "${ALLOWED}")
  message(FATAL_ERROR "server/${LAYER} may include only server/{${allowed_text}} headers; these reach "
                      "elsewhere (move the piece down to a layer both can use, or declare the layer in "
                      "USES if it lies below):${refused}")
endif()
file(TOUCH ${STAMP})
