# Fuzz targets (libFuzzer), built only in their own configure with clang:
#
#   cmake --preset fuzz && cmake --build --preset fuzz     # or scripts/fuzz.sh
#
#   qvl_fuzz(NAME http_request
#     SOURCES fuzz/request_reader_fuzz.cpp fuzz/feed_request.cpp request_reader.cpp
#     DEPS Boost::headers
#     CORPUS fuzz/corpus)         # default: fuzz/corpus beside the sources
#
# declares the program fuzz_<NAME> (build/<preset>/fuzz/), part of the target
# "fuzz", and lists it with its corpus folder in build/<preset>/fuzz/targets.txt
# for scripts/fuzz.sh. A fuzz target compiles only what it names, so it must
# not need the rest of the tree (which the fuzz compiler may not build).
include_guard(GLOBAL)

option(QVL_FUZZ "Build the fuzz targets (needs clang with libFuzzer)" OFF)

set(QVL_FUZZ_LIST "${CMAKE_BINARY_DIR}/fuzz/targets.txt")
if(QVL_FUZZ)
  file(WRITE "${QVL_FUZZ_LIST}" "")
  add_custom_target(fuzz)
endif()

function(qvl_fuzz)
  cmake_parse_arguments(P "" "NAME;CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT QVL_FUZZ)
    return()
  endif()
  if(NOT P_CORPUS)
    set(P_CORPUS fuzz/corpus)
  endif()
  get_filename_component(corpus "${P_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(t fuzz_${P_NAME})
  add_executable(${t} ${P_SOURCES})
  set(sanitizers -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_compile_options(${t} PRIVATE -Wall -Wextra -g -O1 -fno-omit-frame-pointer ${sanitizers})
  target_link_options(${t} PRIVATE ${sanitizers})
  target_include_directories(${t} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${t} PRIVATE ${P_DEPS})
  set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  add_dependencies(fuzz ${t})
  file(APPEND "${QVL_FUZZ_LIST}" "${t} ${corpus}\n")
endfunction()
