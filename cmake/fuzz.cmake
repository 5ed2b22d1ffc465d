# Fuzz targets (libFuzzer), built only in their own configure with clang:
#
#   cmake --preset fuzz && cmake --build --preset fuzz     # or scripts/fuzz.sh
#
#   qvl_fuzz(NAME json
#     SOURCES fuzz/json_fuzz.cpp
#     DEPS qvl_base              # the package's own library, as built here
#     CORPUS fuzz/corpus/json)   # default: fuzz/corpus beside the sources
#
# declares the program fuzz_<NAME> (build/<preset>/fuzz/), part of the target
# "fuzz", and lists it with its corpus folder in build/<preset>/fuzz/targets.txt
# for scripts/fuzz.sh.
#
# With QVL_FUZZ on, every library of the tree compiles with the sanitizers
# and libFuzzer's coverage hooks, so a target links the real packages; the
# "fuzz" target builds only the libraries some fuzz target needs. The
# third-party libraries (Debian's) are not instrumented: the fuzzer does
# not steer inside them, and ASan still sees what our code does to their
# memory.
include_guard(GLOBAL)

option(QVL_FUZZ "Build the fuzz targets (needs clang with libFuzzer)" OFF)

set(QVL_FUZZ_LIST "${CMAKE_BINARY_DIR}/fuzz/targets.txt")
if(QVL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QVL_FUZZ needs clang with libFuzzer (the fuzz preset names it)")
  endif()
  file(WRITE "${QVL_FUZZ_LIST}" "")
  add_custom_target(fuzz)
  # UBSan stops at the first report, so that a finding is a crash the
  # fuzzer keeps. libstdc++'s assertions turn an out-of-range index into
  # a container into an abort the fuzzer sees too.
  set(QVL_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  # -Wno-deprecated-declarations: clang reports libstdc++ 12's own use of
  # get_temporary_buffer (deprecated in C++23) at every stable_sort.
  add_compile_options(-fsanitize=fuzzer-no-link ${QVL_FUZZ_SANITIZERS} -fno-omit-frame-pointer
                      -D_GLIBCXX_ASSERTIONS -Wno-deprecated-declarations)
  add_link_options(${QVL_FUZZ_SANITIZERS})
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
  if(NOT IS_DIRECTORY "${corpus}")
    message(FATAL_ERROR "qvl_fuzz(${P_NAME}): no corpus folder ${corpus}")
  endif()
  set(t fuzz_${P_NAME})
  add_executable(${t} ${P_SOURCES})
  target_compile_options(${t} PRIVATE -Wall -Wextra)
  target_link_options(${t} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${t} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${t} PRIVATE ${P_DEPS})
  if(QVL_MOLD)
    target_link_options(${t} PRIVATE -fuse-ld=mold -Wl,--no-fork)
  endif()
  set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  add_dependencies(fuzz ${t})
  file(APPEND "${QVL_FUZZ_LIST}" "${t} ${corpus}\n")
endfunction()
