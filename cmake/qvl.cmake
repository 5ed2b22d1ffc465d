# The project's one helper for declaring packages, programs and tests.
#
#   qvl_package(NAME base
#     SOURCES error.cpp json.cpp
#     DEPS qvl_other             # our packages, public
#     PRIVATE_DEPS PkgConfig::RE2 # third-party libraries this package wraps
#     TESTS error_test.cpp        # one test program, registered with CTest
#     TEST_DEPS qvl_proc)
#
# TEST_SUPPORT marks a library that only tests link: it is compiled as the
# test programs are (see QVL_TEST_OPTIONS and qvl_sanitize).
#
# declares the static library qvl_<NAME> and, when TESTS is given, the test
# program qvl_<NAME>_test. Includes are rooted at the top of the tree:
#   #include "platform/base/error.hpp"

include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/layers.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake")
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

# Third-party libraries, each as one imported target; a package names the
# ones it wraps in PRIVATE_DEPS.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
# The picture codecs of platform/image.
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng16)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(LIBGIF REQUIRED IMPORTED_TARGET libgif)

# The CI build links each package as a shared library of its own: a test
# program then links only its own objects, where every one of some two
# hundred programs would otherwise copy in the whole of what it depends on.
# The developers' build and the programs people run stay static. The
# programs themselves (qvl, qvl-runner, ...) are linked from static
# archives of the very same objects in that build too: the tests start
# them hundreds of times, and each start of a program naming some three
# hundred libraries spent most of its time in the loader, looking up
# symbols and mapping the libraries.
option(QVL_SHARED_LIBS "Build each package as a shared library" OFF)
if(QVL_SHARED_LIBS)
  set(QVL_LIBRARY_KIND SHARED)
  # One folder for every library, so that the loader looks in one place.
  set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib")
  # The programs' archives (below) are thin: each names the objects the
  # shared library was linked from instead of holding a copy of them, some
  # 1.2 GB written and read again in a cold build. They are read only
  # inside the build folder, beside those objects.
  set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
else()
  set(QVL_LIBRARY_KIND STATIC)
endif()

# _qvl_archives(out dep...): the dependencies a program's static link
# names for `dep...`: each library of ours as its static archive
# (qvl_<name>_a, made from the shared library's own objects); everything
# else as it is.
function(_qvl_archives out)
  set(list "")
  foreach(d IN LISTS ARGN)
    if(QVL_SHARED_LIBS AND d MATCHES "^qvl_")
      # Targets may be declared after their users: which one is meant is
      # settled when the build is generated.
      list(APPEND list "$<IF:$<TARGET_EXISTS:${d}_a>,${d}_a,${d}>")
    else()
      list(APPEND list ${d})
    endif()
  endforeach()
  set(${out} ${list} PARENT_SCOPE)
endfunction()

# _qvl_archive_of(lib kind deps private_deps): the static archive of a
# library of ours, for the programs of the shared-library build.
function(_qvl_archive_of lib kind deps private_deps)
  if(NOT QVL_SHARED_LIBS)
    return()
  endif()
  _qvl_archives(pub ${deps})
  _qvl_archives(priv ${private_deps})
  if(kind STREQUAL "INTERFACE")
    add_library(${lib}_a INTERFACE)
    target_link_libraries(${lib}_a INTERFACE ${pub})
  else()
    add_library(${lib}_a STATIC EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${lib}>)
    set_target_properties(${lib}_a PROPERTIES LINKER_LANGUAGE CXX)
    target_link_libraries(${lib}_a PUBLIC ${pub} PRIVATE ${priv})
  endif()
  # What the library asks of the programs that link it (a --wrap, say),
  # whenever it was added.
  target_link_options(${lib}_a INTERFACE $<TARGET_PROPERTY:${lib},INTERFACE_LINK_OPTIONS>)
endfunction()
find_package(OpenSSL 3 REQUIRED)
# The shared OpenSSL, for tests that run TLS servers of their own: the same
# library the programs open on first use (by the linker's own search, so an
# older build folder's cached static archive is not picked up).
add_library(qvl_openssl_shared INTERFACE)
target_include_directories(qvl_openssl_shared INTERFACE ${OPENSSL_INCLUDE_DIR})
target_link_libraries(qvl_openssl_shared INTERFACE ssl crypto)
find_package(yaml-cpp REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)

# Start-up time: a program pays, at every start, for mapping and relocating
# each shared library it names, and a command a person types many times an
# hour should start as fast as git does. So the programs link the C++
# runtime and the libraries the everyday words touch (RE2, utf8proc,
# yaml-cpp, fmt) from their static archives; libcurl, with its tail of
# twenty libraries, is opened only when a request is sent
# (platform/net/curl_loader.cpp), libarchive, with libxml2, ICU and a
# shared C++ runtime behind it, only when a backup is made or restored
# (runner/internal/workspaces/backup/archive_loader.cpp), and OpenSSL only
# when a digest, a random key or a TLS connection is first asked for
# (platform/base/crypto_loader.cpp, platform/net/tls_loader.cpp): linked
# statically, its pointer tables were a third of what the loader relocated
# at every start. The test
# e2e_startup_libraries_test fails when a program needs a library beyond
# the short list this allows.
function(qvl_use_static_archive target archive)
  find_library(_qvl_static_${target} NAMES ${archive} NO_CACHE)
  if(NOT _qvl_static_${target})
    message(FATAL_ERROR "${archive} not found: run scripts/setup.sh")
  endif()
  set_target_properties(${target} PROPERTIES
    INTERFACE_LINK_LIBRARIES "${_qvl_static_${target}};Threads::Threads"
    INTERFACE_LINK_DIRECTORIES "")
endfunction()
if(NOT QVL_SHARED_LIBS)
  qvl_use_static_archive(PkgConfig::RE2 libre2.a)
  qvl_use_static_archive(PkgConfig::UTF8PROC libutf8proc.a)
  # The picture codecs too, libpng with the zlib it inflates through.
  find_library(QVL_ZLIB_STATIC NAMES libz.a REQUIRED NO_CACHE)
  qvl_use_static_archive(PkgConfig::LIBPNG libpng16.a)
  set_property(TARGET PkgConfig::LIBPNG APPEND PROPERTY INTERFACE_LINK_LIBRARIES "${QVL_ZLIB_STATIC};m")
  qvl_use_static_archive(PkgConfig::LIBJPEG libjpeg.a)
  qvl_use_static_archive(PkgConfig::LIBGIF libgif.a)
  qvl_use_static_archive(PkgConfig::HIREDIS libhiredis.a)
  find_library(QVL_YAML_CPP_STATIC NAMES libyaml-cpp.a REQUIRED NO_CACHE)
  set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION "${QVL_YAML_CPP_STATIC}"
                                            IMPORTED_LOCATION_NONE "${QVL_YAML_CPP_STATIC}")
endif()
# fmt as one object library of our own, from the headers Debian ships, in
# place of libfmt.so (Debian has no static archive of it).
add_library(qvl_fmt ${QVL_LIBRARY_KIND} "${CMAKE_CURRENT_LIST_DIR}/fmt_impl.cpp")
target_compile_options(qvl_fmt PRIVATE -w)
set_target_properties(qvl_fmt PROPERTIES POSITION_INDEPENDENT_CODE ON)
_qvl_archive_of(qvl_fmt STATIC "" "")

# ccache keys on the command line and on the paths the compiler sees. The
# base directory makes ccache hand the compiler paths relative to the top
# of the tree, and the prefix map keeps the tree's absolute path out of the
# debug information and out of __FILE__ (the unity batches include their
# sources by absolute path, and the tests' assertions name their file), so
# a second clone of the same commit in another folder compiles from the
# cache.
find_program(QVL_CCACHE ccache)
if(QVL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}"
          CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime,pch_defines
      "${QVL_CCACHE}")
endif()
find_program(QVL_MOLD mold)
# The programs people start (the statically linked builds) are linked by
# GNU ld, everything else by mold: a start runs a few hundred functions
# spread over twenty megabytes of code, and each 64 KiB window of them it
# touches is a page fault of its own. GNU ld takes a linker script that
# puts the input sections of those functions, listed in
# cmake/start_order.txt (bench/start_order.sh writes it), together ahead
# of the rest of the code; mold 1.10 has no way to order them. A program's
# link then takes about four seconds instead of under one; a list that no
# longer matches the code orders less and changes nothing else.
find_program(QVL_LD_BFD ld.bfd)
option(QVL_START_ORDER "Link the programs with GNU ld, the code their starts run placed together" ON)
set(QVL_START_ORDER_SCRIPT "")
if(QVL_START_ORDER AND QVL_LD_BFD AND NOT QVL_SHARED_LIBS AND NOT QVL_FUZZ)
  set(_list "${CMAKE_CURRENT_LIST_DIR}/start_order.txt")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_list}")
  file(STRINGS "${_list}" _sections REGEX "^\\.text")
  # The targets whose own (non-inline) functions a start runs: compiled
  # with a section for each function, so that the script can move those
  # too (see qvl_common_options); the rest of the tree is compiled as
  # before.
  file(STRINGS "${_list}" QVL_START_TARGETS REGEX "^target ")
  list(TRANSFORM QVL_START_TARGETS REPLACE "^target " "")
  if("qvl_fmt" IN_LIST QVL_START_TARGETS)
    target_compile_options(qvl_fmt PRIVATE -ffunction-sections)
  endif()
  # The static initializers first (GNU ld keeps .text.startup together
  # anyway), then the functions they and the starts call.
  # The C runtime's entry code (_start) with them: it is the first code
  # every start runs, and sits in the plain .text of its object.
  set(_script "SECTIONS\n{\n  .text.start :\n  {\n    *(.text.startup .text.startup.*)\n    *crt1.o(.text)\n")
  foreach(sec IN LISTS _sections)
    string(APPEND _script "    *(${sec})\n")
  endforeach()
  string(APPEND _script "  }\n}\nINSERT BEFORE .text;\n")
  # The string literals in a section of their own, as mold keeps them:
  # GNU ld otherwise mixes them in with every unit's tables, and the
  # strings a start reads then sit on twice as many pages.
  string(APPEND _script "SECTIONS\n{\n  .rodata.str :\n  {\n    *(.rodata.str*)\n  }\n}\nINSERT BEFORE .rodata;\n")
  set(QVL_START_ORDER_SCRIPT "${CMAKE_BINARY_DIR}/start_order.ld")
  file(CONFIGURE OUTPUT "${QVL_START_ORDER_SCRIPT}" CONTENT "${_script}" @ONLY)
  # Every symbol stays exported (crash reports name frames by them) but
  # the C++ runtime's two thread-local variables of std::call_once: an
  # exported one is bound by a symbol lookup at every start, three
  # fault-around windows of the symbol tables on a copy read back into
  # the page cache; a local one the linker resolves itself.
  set(QVL_PROGRAM_EXPORTS "${CMAKE_BINARY_DIR}/program_exports.ver")
  file(CONFIGURE OUTPUT "${QVL_PROGRAM_EXPORTS}"
       CONTENT "{\n  global: *;\n  local: _ZSt15__once_callable; _ZSt11__once_call;\n};\n")
endif()
# The count of a position-independent program's relative relocations,
# written after mold's link (see relacount.cpp).
add_executable(qvl_relacount "${CMAKE_CURRENT_LIST_DIR}/relacount.cpp")
target_compile_options(qvl_relacount PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${QVL_WERROR}>:-Werror>)

# The programs allocate through mimalloc rather than glibc's malloc (but
# those declared SYSTEM_MALLOC, see qvl_program). The
# runner's work is many small, short-lived allocations (decoded JSON trees,
# request headers, journal records), which glibc serves from its shared
# bins and frees by merging neighbours; mimalloc serves them from per-thread
# pages. Linking the library is enough: it replaces malloc and free for the
# whole process, libraries opened later included. The fuzz build keeps the
# sanitizers' allocator.
if(NOT QVL_FUZZ)
  find_library(QVL_MIMALLOC NAMES mimalloc)
  if(NOT QVL_MIMALLOC)
    message(FATAL_ERROR "libmimalloc not found: run scripts/setup.sh")
  endif()
endif()

# Unity builds: each target compiles as a few translation units of up to 16
# sources, so the headers every file includes are parsed once per batch.
# Helpers in anonymous namespaces therefore need names unique within their
# target.
option(QVL_UNITY_BUILD "Compile each target as a few unity translation units" ON)

# Test programs and the end-to-end tests: no optimisation and no debug
# information, the cheapest code to compile; the libraries they test keep
# the build type's flags. Set to "" to debug a test program.
set(QVL_TEST_OPTIONS "-O0;-g0" CACHE STRING "Extra compile options of test programs")
# Benchmarks measure speed, so they are optimised whatever the build type.
set(QVL_BENCH_OPTIONS "-O2" CACHE STRING "Extra compile options of benchmark programs")
# The hot sources (the JSON codec, the HTTP server's request path) are
# optimised whatever the build type; the CI build, which only tests, sets
# this to "".
set(QVL_HOT_OPTIONS "-O2" CACHE STRING "Extra compile options of the hot sources")

# qvl_hot_sources(file...): the sources named get QVL_HOT_OPTIONS.
function(qvl_hot_sources)
  if(QVL_HOT_OPTIONS)
    set_source_files_properties(${ARGN} DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
                                PROPERTIES COMPILE_OPTIONS "${QVL_HOT_OPTIONS}")
  endif()
endfunction()

# Precompiled headers, for the CI build: the standard headers most files
# include are parsed once for the whole tree instead of once for each of
# some four hundred translation units, and for test programs the test
# framework's headers with them. Holder targets compile them; every
# other target reuses theirs, so all must share the holder's flags. fmt's
# headers are among them though not standard: the error type every file
# includes brings in fmt/core.h, and some three hundred sources
# fmt/format.h, which alone costs a third of a second to parse.
option(QVL_PCH "Precompile the standard, test-framework and most included project headers once for all targets" OFF)
set(QVL_PCH_HEADERS
    <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstddef> <cstdint>
    <cstdlib> <cstring> <deque> <expected> <functional> <map> <memory> <mutex> <optional> <set>
    <span> <sstream> <string> <string_view> <thread> <tuple> <unordered_map> <utility> <variant>
    <vector> <fmt/core.h> <fmt/format.h>
    # Standard headers fewer files include, some of them (<filesystem>,
    # <fstream>) costly: what a unit does not use of a precompiled header
    # costs it next to nothing, as clang reads declarations from it only
    # when they are looked up. <iostream> stays out: it gives every unit
    # that includes it a static initializer of its own.
    <cmath> <filesystem> <fstream> <iomanip> <istream> <limits> <list> <numeric> <ostream>
    <queue> <random> <shared_mutex> <unordered_set>
    # The project's own headers that nearly every unit reaches: the error
    # and result types, text, time and files, the JSON value, contexts,
    # child processes and HTTP. Parsed here once, their declarations and
    # inline bodies were a third of a second of every one of some thousand
    # units. They are the most settled headers of the tree; changing one
    # rebuilds the CI tree, as changing the JSON header did before. Their
    # warnings are still reported: only the generated file that includes
    # them is a system header.
    \"platform/base/error.hpp\" \"platform/base/text.hpp\" \"platform/base/time.hpp\"
    \"platform/base/files.hpp\" \"platform/base/json.hpp\" \"platform/base/json_fields.hpp\"
    \"platform/base/context.hpp\" \"platform/base/fd.hpp\" \"platform/proc/proc.hpp\"
    \"platform/net/http.hpp\" \"platform/net/client.hpp\" \"platform/net/mux.hpp\")
# And for test programs, the test framework's headers and the helpers most
# tests include.
set(QVL_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>
    \"platform/testutil/testutil.hpp\" \"platform/base/test_paths.hpp\")

function(qvl_common_options target)
  # -pthread on every target: some pkg-config files (re2) add it to their
  # users, and every object of a program should be built the same way.
  # -Wno-subobject-linkage: in a unity translation unit every source is an
  # included file, and GCC warns of a type there that holds a type from an
  # anonymous namespace as it would of one in a header.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -pthread
                                           "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  # g++ 12 reports out-of-bounds copies inside std::string concatenations that
  # it has inlined (false positives fixed in later releases).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
  endif()
  if(QVL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  qvl_sanitize(${target} ${ARGN})
  # Start-up: a program's static initializers run at every start, one or
  # more from each translation unit; left where their unit's other code is,
  # each faults in a page of its own, some eighty of them spread over
  # twenty megabytes of code. GCC puts them in .text.startup when it may
  # reorder functions (it does so from -O2 on), and the programs keep that
  # section whole (see qvl_program), so they fault in together.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT "TEST" IN_LIST ARGN)
    target_compile_options(${target} PRIVATE -freorder-functions)
  endif()
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
  if(QVL_SHARED_LIBS)
    # Inline functions stay inside the library that uses them: far fewer
    # exported symbols for each program start to bind. (Their static
    # variables are still one for the whole process.)
    target_compile_options(${target} PRIVATE -fvisibility-inlines-hidden)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${QVL_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 16)
  if(QVL_START_ORDER_SCRIPT AND target IN_LIST QVL_START_TARGETS)
    target_compile_options(${target} PRIVATE -ffunction-sections)
  endif()
  if(QVL_START_ORDER_SCRIPT AND "PROGRAM" IN_LIST ARGN)
    # Packed relative relocations: the loader reads a table of 4 KB rather
    # than 400 KB at every start, each of whose pages a start read back
    # into the page cache pays for (docs/build.md). Needs glibc 2.36.
    target_link_options(${target} PRIVATE -fuse-ld=bfd "LINKER:-T,${QVL_START_ORDER_SCRIPT}"
                                           "LINKER:-z,pack-relative-relocs"
                                           "LINKER:--version-script=${QVL_PROGRAM_EXPORTS}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${QVL_START_ORDER_SCRIPT}"
                                                               "${QVL_PROGRAM_EXPORTS}")
  elseif(QVL_MOLD)
    # --no-fork: mold otherwise finishes in a child the build never waits
    # for, and its CPU time would be missing from the build's.
    target_link_options(${target} PRIVATE -fuse-ld=mold -Wl,--no-fork)
  endif()
  # The C++ runtime goes into each program (see qvl_use_static_archive);
  # the sanitizers of the fuzz build want the shared one.
  if(NOT QVL_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    get_target_property(_type ${target} TYPE)
    if(_type STREQUAL "EXECUTABLE" AND NOT "SYSTEM_MALLOC" IN_LIST ARGN)
      target_link_libraries(${target} PRIVATE "${QVL_MIMALLOC}")
    endif()
  endif()
endfunction()

# qvl_test_options(target): the compile options of a test program.
function(qvl_test_options target)
  qvl_common_options(${target} TEST)
  target_compile_options(${target} PRIVATE ${QVL_TEST_OPTIONS})
  qvl_pch(${target} TEST)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    qvl_shared_sanitizer_runtime(${target})
  endif()
endfunction()

# qvl_pch(target LIB|TEST|FUZZ): the target reuses the precompiled headers
# of libraries and programs (LIB), of test programs (TEST) or of the code
# built with the fuzzer's coverage hooks (FUZZ), which clang will not mix.
function(qvl_pch target kind)
  if(NOT QVL_PCH OR target MATCHES "^qvl_pch_")
    return()
  endif()
  string(TOLOWER "${kind}" k)
  set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM qvl_pch_${k})
  # Position-independent code everywhere, as a shared library needs it:
  # clang will not reuse a header precompiled for libraries in a program's
  # code built as a position-independent executable, nor the other way.
  target_compile_options(${target} PRIVATE -fPIC)
endfunction()

# qvl_test_env(test target): the environment of a test run by ctest, whose
# program is the target `target`.
function(qvl_test_env test_name target)
  set_property(GLOBAL APPEND PROPERTY QVL_TESTS ${test_name})
  set_property(GLOBAL PROPERTY QVL_TEST_TARGET_${test_name} ${target})
  # Tests never see the real home: each run gets a private one under the
  # build tree, and a test that needs its own makes a temporary one.
  set(home "${CMAKE_BINARY_DIR}/testhome/${test_name}")
  file(MAKE_DIRECTORY "${home}")
  set_tests_properties(${test_name} PROPERTIES
    ENVIRONMENT "HOME=${home};QVL_TEST=1;TMPDIR=/tmp"
    TIMEOUT 600)
  if(QVL_FUZZ)
    # The sanitized tests check leaks at exit too, in the test program and
    # in the programs it starts that pass these settings on (see
    # e2e::BaseEnv). The suppressions name leaks inside third-party
    # libraries only, each with its reason beside it.
    set_property(TEST ${test_name} APPEND PROPERTY ENVIRONMENT
                 "ASAN_OPTIONS=detect_leaks=1"
                 "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0")
    if(QVL_SYMBOLIZER)
      set_property(TEST ${test_name} APPEND PROPERTY ENVIRONMENT "ASAN_SYMBOLIZER_PATH=${QVL_SYMBOLIZER}")
    endif()
  endif()
endfunction()

# qvl_test_lsan(test file...): the leak check of the test (and of the
# programs it starts, e2e::SanitizerEnv) also leaves out the third-party
# leaks the files name, beside cmake/lsan.supp; for the few tests whose
# programs load a library no other program does.
function(qvl_test_lsan test_name)
  if(NOT QVL_FUZZ)
    return()
  endif()
  file(READ "${PROJECT_SOURCE_DIR}/cmake/lsan.supp" all)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/lsan.supp")
  foreach(f IN LISTS ARGN)
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(READ "${abs}" more)
    string(APPEND all "\n# ${abs}\n${more}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${abs}")
  endforeach()
  set(out "${CMAKE_BINARY_DIR}/lsan/${test_name}.supp")
  file(WRITE "${out}" "${all}")
  set_property(TEST ${test_name} APPEND PROPERTY ENVIRONMENT "LSAN_OPTIONS=suppressions=${out}:print_suppressions=0")
endfunction()

# qvl_test_path(test VAR path): hands the path of a built program or of a
# fixture folder to a test as the environment variable VAR, read with
# base::BuiltPath (platform/base/test_paths.hpp). Paths reach tests at run
# time, never as compile definitions, so that objects do not depend on
# where the tree is. The same paths are written beside the test's program
# ("<program>.paths", a VAR=path line each), where BuiltPath finds them
# when the program is run by hand; the environment, as ctest sets it,
# comes first.
function(qvl_test_path test_name var path)
  set_property(TEST ${test_name} APPEND PROPERTY ENVIRONMENT "${var}=${path}")
  set_property(GLOBAL APPEND PROPERTY QVL_TEST_PATHS_${test_name} "${var}=${path}")
endfunction()

# The "<program>.paths" files, written once every folder has been read.
function(_qvl_write_test_paths)
  get_property(tests GLOBAL PROPERTY QVL_TESTS)
  foreach(t IN LISTS tests)
    get_property(target GLOBAL PROPERTY QVL_TEST_TARGET_${t})
    get_property(paths GLOBAL PROPERTY QVL_TEST_PATHS_${t})
    if(NOT target OR NOT paths)
      continue()
    endif()
    list(JOIN paths "\n" lines)
    file(GENERATE OUTPUT "$<TARGET_FILE:${target}>.paths" CONTENT "${lines}\n")
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _qvl_write_test_paths)

function(qvl_package)
  cmake_parse_arguments(P "TEST_SUPPORT" "NAME" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS;EMBED" ${ARGN})
  if(NOT P_NAME)
    message(FATAL_ERROR "qvl_package needs NAME")
  endif()
  set(lib qvl_${P_NAME})
  qvl_record_package(${P_NAME} "${CMAKE_CURRENT_SOURCE_DIR}" "${P_DEPS}" "${P_TEST_DEPS}")
  if(P_SOURCES OR P_EMBED)
    add_library(${lib} ${QVL_LIBRARY_KIND} ${P_SOURCES})
    if(P_TEST_SUPPORT)
      # What only tests link (a peer the tests play, say) is compiled as
      # test code is: without the sanitizers' checks, unoptimised.
      qvl_test_options(${lib})
    else()
      qvl_common_options(${lib})
      qvl_pch(${lib} LIB)
    endif()
    target_link_libraries(${lib} PUBLIC ${P_DEPS} qvl_fmt Threads::Threads
                                 PRIVATE ${P_PRIVATE_DEPS})
    if(P_EMBED)
      qvl_embed(${lib} ${P_EMBED})
    endif()
    _qvl_archive_of(${lib} STATIC "${P_DEPS};qvl_fmt;Threads::Threads" "${P_PRIVATE_DEPS}")
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${lib} INTERFACE ${P_DEPS} qvl_fmt)
    _qvl_archive_of(${lib} INTERFACE "${P_DEPS};qvl_fmt" "")
  endif()
  if(P_TESTS)
    set(t ${lib}_test)
    add_executable(${t} ${P_TESTS})
    qvl_test_options(${t})
    target_link_libraries(${t} PRIVATE ${lib} ${P_TEST_DEPS} ${P_PRIVATE_DEPS} GTest::gmock GTest::gtest_main)
    add_test(NAME ${P_NAME} COMMAND ${t})
    qvl_test_env(${P_NAME} ${t})
    # The package's own folder, for tests that read fixtures beside them.
    qvl_test_path(${P_NAME} QVL_SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
endfunction()

# qvl_program(NAME qvl-runner SOURCES main.cpp DEPS qvl_base ...)
# A program links its libraries statically, in the shared-library build
# too (from the archives of their objects, see QVL_SHARED_LIBS); a library
# a program links afterwards with target_link_libraries is best named
# through _qvl_archives. SYSTEM_MALLOC keeps the C library's allocator for
# a program whose start matters more than its allocations: mimalloc gives
# each size of block a page of its own, so the few dozen allocations of a
# start fault in some forty more fresh pages than glibc's heap does.
function(qvl_program)
  cmake_parse_arguments(P "SYSTEM_MALLOC" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${P_NAME} ${P_SOURCES})
  if(P_SYSTEM_MALLOC)
    qvl_common_options(${P_NAME} PROGRAM SYSTEM_MALLOC)
  else()
    qvl_common_options(${P_NAME} PROGRAM)
  endif()
  qvl_pch(${P_NAME} LIB)
  _qvl_archives(deps ${P_DEPS})
  target_link_libraries(${P_NAME} PRIVATE ${deps})
  set_target_properties(${P_NAME} PROPERTIES QVL_PROGRAM ON)
  if(QVL_SHARED_LIBS)
    # Linked at a fixed address: a position-independent program of this
    # size would have the loader apply some hundred megabytes of
    # relocations at every start. (The build only tests; the programs
    # people run stay position-independent.)
    target_link_options(${P_NAME} PRIVATE -no-pie)
  elseif(QVL_MOLD AND NOT QVL_START_ORDER_SCRIPT)
    # (GNU ld, when it links the programs, does both of these itself.)
    # The static initializers' section (.text.startup) stays one piece
    # rather than each part going back beside its unit's other code: mold
    # otherwise merges every .text.* section into .text in input order.
    target_link_options(${P_NAME} PRIVATE "LINKER:-z,keep-text-section-prefix")
    # The loader then applies the program's some twenty thousand relative
    # relocations in its quick loop rather than one by one through its
    # general path, at every start.
    add_custom_command(TARGET ${P_NAME} POST_BUILD COMMAND qvl_relacount "$<TARGET_FILE:${P_NAME}>" VERBATIM)
  endif()
  set_target_properties(${P_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
endfunction()

# qvl_test_program(NAME qvl_fake_lsp SOURCES fake_lsp.cpp DEPS qvl_base)
# declares a stand-in program that tests start (a language server, a debug
# adapter, ...), compiled as test code and linked, as the programs are,
# from the static archives of its libraries: the tests start it again and
# again.
function(qvl_test_program)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${P_NAME} ${P_SOURCES})
  qvl_test_options(${P_NAME})
  _qvl_archives(deps ${P_DEPS})
  target_link_libraries(${P_NAME} PRIVATE ${deps})
  if(QVL_SHARED_LIBS)
    target_link_options(${P_NAME} PRIVATE -no-pie)
  endif()
endfunction()

# qvl_test_starts(test program...): the test program starts the programs
# named (the built qvl-runner, a stand-in language server, ...), so they are
# built before the test is linked. Only the test's link waits for them:
# add_dependencies would hold back the compilation of every source of the
# test until the programs are linked, and the end-to-end tests, some sixty
# units, would then wait for qvl-runner, among the last steps of a build.
# (A program linked anew relinks the tests that start it.)
function(qvl_test_starts target)
  foreach(p IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:${p}>")
  endforeach()
endfunction()

# The runner's feature set. Each feature's runner side declares itself with
#
#   qvl_feature(NAME from-github
#     SOURCES from_github.cpp
#     DEPS qvl_base qvl_net qvl_runnerkit qvl_featurehost)
#
# which is qvl_package(NAME feature_from_github_runner ...) (every character
# of the name that is not a letter or digit becomes "_"; the other arguments
# as qvl_package takes them) and adds the library to the set. A feature
# joins the runner's table through a static registrar in its own .cpp
# (runner/internal/features/featurehost/registry.hpp), which nothing refers
# to by name, so a linker would drop it from a static library:
#
#   qvl_link_features(qvl-runner)
#
# links every library of the set whole (WHOLE_ARCHIVE) into the target.
# The set is read when the top folder has been read, so the target may be
# declared before or after the features, anywhere in the tree.
function(qvl_feature)
  cmake_parse_arguments(F "" "NAME" "" ${ARGN})
  if(NOT F_NAME)
    message(FATAL_ERROR "qvl_feature needs NAME")
  endif()
  string(MAKE_C_IDENTIFIER "${F_NAME}" id)
  qvl_package(NAME feature_${id}_runner ${F_UNPARSED_ARGUMENTS})
  set_property(GLOBAL APPEND PROPERTY QVL_FEATURES qvl_feature_${id}_runner)
endfunction()

function(qvl_link_features target)
  # A deferred call reads its arguments' variables when it runs, so the
  # target's name is written into the call now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _qvl_link_features_now [[${target}]])")
endfunction()

function(_qvl_link_features_now target)
  get_property(features GLOBAL PROPERTY QVL_FEATURES)
  if(NOT features)
    return()
  endif()
  get_target_property(program ${target} QVL_PROGRAM)
  if(QVL_SHARED_LIBS AND program)
    # A program links the archives of the features' objects (qvl_program);
    # every feature has sources, so each has one.
    list(TRANSFORM features APPEND _a)
  elseif(QVL_SHARED_LIBS)
    # A shared library is loaded whole; it need only stay on the list of
    # the program's libraries though nothing names its symbols.
    target_link_options(${target} PRIVATE "LINKER:--no-as-needed")
    target_link_libraries(${target} PRIVATE ${features})
    return()
  endif()
  # A feature library that also reaches the target without the wrapper (as
  # another library's dependency) is linked whole there too, rather than
  # making CMake refuse the two ways of linking one library.
  foreach(f IN LISTS features)
    set_property(TARGET ${target} PROPERTY LINK_LIBRARY_OVERRIDE_${f} WHOLE_ARCHIVE)
  endforeach()
  # A feature the target also names itself (a program's DEPS) is taken
  # off the target's own list and linked through the wrapper only: named
  # in both, it reached the linker whole twice, which GNU ld refuses (every
  # symbol defined twice).
  get_target_property(direct ${target} LINK_LIBRARIES)
  if(direct)
    foreach(f IN LISTS features)
      string(REGEX REPLACE "_a$" "" plain "${f}")
      # As a program's DEPS name it (see _qvl_archives).
      _qvl_archives(as_dep ${plain})
      list(REMOVE_ITEM direct "${f}" "${plain}" "${as_dep}")
    endforeach()
    set_property(TARGET ${target} PROPERTY LINK_LIBRARIES "${direct}")
  endif()
  list(JOIN features "," joined)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${joined}>")
endfunction()

# qvl_embed(target file...) compiles each file's bytes into the target. For
# a file "contracts/pr_risk.json" it defines
#   namespace qvl::embedded { extern const std::string_view contracts_pr_risk_json; }
# (every character that is not a letter or digit becomes "_"); declare that
# line where it is used.
function(qvl_embed target)
  foreach(f IN LISTS ARGN)
    get_filename_component(abs "${f}" ABSOLUTE)
    file(RELATIVE_PATH rel "${CMAKE_CURRENT_SOURCE_DIR}" "${abs}")
    string(MAKE_C_IDENTIFIER "${rel}" ident)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${ident}.cpp")
    add_custom_command(
      OUTPUT "${out}"
      COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT=${out} -DIDENT=${ident}
              -P "${PROJECT_SOURCE_DIR}/cmake/embed.cmake"
      DEPENDS "${abs}" "${PROJECT_SOURCE_DIR}/cmake/embed.cmake"
      VERBATIM)
    target_sources(${target} PRIVATE "${out}")
  endforeach()
endfunction()

# qvl_bench(NAME json SOURCES ${PROJECT_SOURCE_DIR}/bench/json_bench.cpp DEPS qvl_base)
# declares the benchmark program bench_<NAME> (build/<preset>/bench/).
# With OWN_MAIN the program has a main of its own instead of Google
# Benchmark's.
function(qvl_bench)
  cmake_parse_arguments(P "OWN_MAIN" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT QVL_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  set(t bench_${P_NAME})
  add_executable(${t} ${P_SOURCES})
  qvl_common_options(${t})
  target_compile_options(${t} PRIVATE ${QVL_BENCH_OPTIONS})
  if(P_OWN_MAIN)
    target_link_libraries(${t} PRIVATE ${P_DEPS})
  else()
    target_link_libraries(${t} PRIVATE ${P_DEPS} benchmark::benchmark benchmark::benchmark_main)
  endif()
  set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endfunction()

if(QVL_PCH)
  file(WRITE "${CMAKE_BINARY_DIR}/pch/pch.cpp" "")
  add_library(qvl_pch_lib OBJECT "${CMAKE_BINARY_DIR}/pch/pch.cpp")
  qvl_common_options(qvl_pch_lib)
  target_precompile_headers(qvl_pch_lib PRIVATE ${QVL_PCH_HEADERS})
  add_library(qvl_pch_fuzz OBJECT "${CMAKE_BINARY_DIR}/pch/pch.cpp")
  qvl_common_options(qvl_pch_fuzz)
  target_compile_options(qvl_pch_fuzz PRIVATE -fsanitize=fuzzer-no-link)
  target_precompile_headers(qvl_pch_fuzz PRIVATE ${QVL_PCH_HEADERS})
  add_library(qvl_pch_test OBJECT "${CMAKE_BINARY_DIR}/pch/pch.cpp")
  qvl_test_options(qvl_pch_test)
  target_link_libraries(qvl_pch_test PRIVATE GTest::gmock GTest::gtest)
  target_precompile_headers(qvl_pch_test PRIVATE ${QVL_PCH_HEADERS} ${QVL_PCH_TEST_HEADERS})
  # ccache can reuse what it compiled against a precompiled header only
  # when the header carries no time stamp.
  foreach(t qvl_pch_lib qvl_pch_fuzz qvl_pch_test)
    target_compile_options(${t} PRIVATE -fPIC "SHELL:-Xclang -fno-pch-timestamp")
  endforeach()
endif()
