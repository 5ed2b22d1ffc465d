# The sanitized build and its fuzz targets (libFuzzer), both from one
# configure with clang: the "ci" preset.
#
#   cmake --preset ci && cmake --build --preset fuzz     # or scripts/fuzz.sh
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
# With QVL_FUZZ on, every library and program of the tree compiles with
# ASan and UBSan and every test program runs with them (see qvl_sanitize),
# so the tests run under the sanitizers and a fuzz target links the very
# objects they test: the tree is compiled once.
# libFuzzer's coverage hooks (-fsanitize=fuzzer-no-link), which cost a
# third more compile time, go only into the fuzz targets and the libraries
# they name in DEPS: the code the fuzzer is to steer through.
# The third-party libraries (Debian's, and whisper.cpp built here) are not
# instrumented: the fuzzer does not steer inside them, and ASan still sees
# what our code does to their memory.
include_guard(GLOBAL)

option(QVL_FUZZ "Sanitized build with the fuzz targets (needs clang with libFuzzer)" OFF)
# The sanitizers' reports name functions through llvm-symbolizer.
if(QVL_FUZZ)
  find_program(QVL_SYMBOLIZER NAMES llvm-symbolizer-19 llvm-symbolizer HINTS /usr/lib/llvm-19/bin)
endif()

set(QVL_FUZZ_LIST "${CMAKE_BINARY_DIR}/fuzz/targets.txt")
if(QVL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QVL_FUZZ needs clang with libFuzzer (the ci preset names it)")
  endif()
  file(WRITE "${QVL_FUZZ_LIST}" "")
  add_custom_target(fuzz)
endif()

# UBSan stops at the first report, so that a finding is a crash the fuzzer
# keeps and a failure the tests see. libstdc++'s assertions turn an
# out-of-range index into a container into an abort too.
set(QVL_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined)

# The test programs, some five hundred of them, link the sanitizers'
# runtime as the shared library clang ships (-shared-libasan), found
# through its folder on the run path: linked statically, each program
# copies in the whole runtime, which was half of each one's link time.
# The programs the tests start (qvl, qvl-runner, ...) keep the static
# runtime, so what they need from the loader stays the short list the
# start-up test allows; so do the fuzz targets, whose link names the C++
# library ahead of the runtime, and a shared runtime refuses to start
# when it is not the first library loaded.
if(QVL_FUZZ)
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=libclang_rt.asan-x86_64.so
                  OUTPUT_VARIABLE _qvl_asan_so OUTPUT_STRIP_TRAILING_WHITESPACE)
  # Without the library the compiler answers with the bare name.
  if(IS_ABSOLUTE "${_qvl_asan_so}" AND EXISTS "${_qvl_asan_so}")
    get_filename_component(QVL_SANITIZER_RUNTIME_DIR "${_qvl_asan_so}" DIRECTORY)
  endif()
endif()

# qvl_shared_sanitizer_runtime(target): the executable links the shared
# sanitizer runtime (above).
function(qvl_shared_sanitizer_runtime target)
  if(NOT QVL_FUZZ OR NOT IS_DIRECTORY "${QVL_SANITIZER_RUNTIME_DIR}")
    return()
  endif()
  target_link_options(${target} PRIVATE -shared-libasan "LINKER:-rpath,${QVL_SANITIZER_RUNTIME_DIR}")
endfunction()

# qvl_sanitize(target [TEST]): the sanitized build's options for one of our
# targets. A test program's own code (TEST) is compiled without the
# sanitizers' checks, a quarter of its compile time: it is the scaffolding
# around the code under test, which carries them, and the program still
# runs with the sanitizers' runtime, allocator and interceptors.
function(qvl_sanitize target)
  if(NOT QVL_FUZZ)
    return()
  endif()
  # -Wno-deprecated-declarations: clang reports libstdc++ 12's own use of
  # get_temporary_buffer (deprecated in C++23) at every stable_sort.
  target_compile_options(${target} PRIVATE -fno-omit-frame-pointer -Wno-deprecated-declarations)
  if(NOT "TEST" IN_LIST ARGN)
    target_compile_options(${target} PRIVATE ${QVL_FUZZ_SANITIZERS})
  endif()
  target_compile_definitions(${target} PRIVATE _GLIBCXX_ASSERTIONS QVL_SANITIZED)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE ${QVL_FUZZ_SANITIZERS})
  endif()
endfunction()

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
  qvl_common_options(${t})
  qvl_pch(${t} FUZZ)
  target_compile_options(${t} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(${t} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${t} PRIVATE ${P_DEPS})
  foreach(dep IN LISTS P_DEPS)
    if(dep MATCHES "^qvl_" AND TARGET ${dep})
      get_target_property(_type ${dep} TYPE)
      if(_type MATCHES "^(STATIC|SHARED)_LIBRARY$")
        target_compile_options(${dep} PRIVATE -fsanitize=fuzzer-no-link)
        qvl_pch(${dep} FUZZ)
      endif()
    endif()
  endforeach()
  set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  add_dependencies(fuzz ${t})
  file(APPEND "${QVL_FUZZ_LIST}" "${t} ${corpus}\n")
endfunction()
