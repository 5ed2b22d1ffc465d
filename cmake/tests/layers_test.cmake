# The layering check against small trees: each case writes a project whose
# packages are runner groups, configures it, and checks that the configure
# passes or stops with the expected problems.
#   cmake -DQVL_ROOT=<repository> -DWORK=<scratch folder> -P layers_test.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT QVL_ROOT OR NOT WORK)
  message(FATAL_ERROR "layers_test needs QVL_ROOT and WORK")
endif()

set(failures 0)

# case(<name> <expect: pass|fail> <packages> [MESSAGES <text>...] [ABSENT <text>...])
# where each package is "dir|deps|test_deps|file=include,include;file=..."
# with the lists inside joined by ','.
function(layer_case name expect)
  cmake_parse_arguments(C "" "" "PACKAGES;MESSAGES;ABSENT" ${ARGN})
  set(root "${WORK}/${name}")
  file(REMOVE_RECURSE "${root}")
  set(lists "cmake_minimum_required(VERSION 3.25)\nproject(layers_case NONE)\n")
  string(APPEND lists "include(\"${QVL_ROOT}/cmake/layers.cmake\")\n")
  string(APPEND lists "set(QVL_RUNNER_GROUPS low mid high)\n")
  foreach(pkg IN LISTS C_PACKAGES)
    string(REPLACE "|" ";" parts "${pkg}")
    list(GET parts 0 dir)
    list(GET parts 1 deps)
    list(GET parts 2 test_deps)
    list(GET parts 3 files)
    string(REPLACE "," ";" deps "${deps}")
    string(REPLACE "," ";" test_deps "${test_deps}")
    get_filename_component(pname "${dir}" NAME)
    string(APPEND lists "qvl_record_package(${pname} \"\${PROJECT_SOURCE_DIR}/${dir}\" \"${deps}\" \"${test_deps}\")\n")
    string(REPLACE "+" ";" files "${files}")
    foreach(spec IN LISTS files)
      string(REPLACE "=" ";" fs "${spec}")
      list(GET fs 0 fname)
      set(text "")
      list(LENGTH fs n)
      if(n GREATER 1)
        list(GET fs 1 incs)
        string(REPLACE "," ";" incs "${incs}")
        foreach(i IN LISTS incs)
          string(APPEND text "#include \"${i}\"\n")
        endforeach()
      endif()
      file(WRITE "${root}/${dir}/${fname}" "${text}")
    endforeach()
  endforeach()
  string(APPEND lists "qvl_check_layers()\n")
  file(WRITE "${root}/CMakeLists.txt" "${lists}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${root}" -B "${root}/build"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${out}${err}")
  set(bad "")
  if(expect STREQUAL "pass" AND NOT rc EQUAL 0)
    set(bad "the configure failed: ${text}")
  elseif(expect STREQUAL "fail" AND rc EQUAL 0)
    set(bad "the configure passed")
  endif()
  foreach(m IN LISTS C_MESSAGES)
    string(FIND "${text}" "${m}" at)
    if(at EQUAL -1)
      string(APPEND bad " | missing: ${m}")
    endif()
  endforeach()
  foreach(m IN LISTS C_ABSENT)
    string(FIND "${text}" "${m}" at)
    if(NOT at EQUAL -1)
      string(APPEND bad " | unexpected: ${m}")
    endif()
  endforeach()
  if(bad)
    message(SEND_ERROR "case ${name}: ${bad}")
  else()
    message(STATUS "case ${name}: ok")
  endif()
endfunction()

# Down the groups, with DEPS: allowed; so is a package of the same group.
layer_case(down pass PACKAGES
  "runner/internal/low/a|qvl_base||a.hpp"
  "runner/internal/low/a2|qvl_a||a2.cpp=runner/internal/low/a/a.hpp"
  "runner/internal/high/b|qvl_a||b.cpp=runner/internal/low/a/a.hpp")

# An include and a DEPS entry of a group above: refused, file by file.
layer_case(up fail
  PACKAGES
    "runner/internal/high/b|qvl_base||b.hpp"
    "runner/internal/mid/m|qvl_b||m.cpp=runner/internal/high/b/b.hpp"
  MESSAGES
    "runner/internal/mid/m: depends on runner/internal/high/b, of the group high, which is not below mid"
    "runner/internal/mid/m/m.cpp: includes runner/internal/high/b, of the group high, which is not below mid")

# A test or fuzz target may include what TEST_DEPS name, from any group.
layer_case(tests pass PACKAGES
  "runner/internal/high/b|qvl_base||b.hpp"
  "runner/internal/low/a|qvl_base|qvl_b|a.cpp+a_test.cpp=runner/internal/high/b/b.hpp+fuzz/a_fuzz.cpp=runner/internal/high/b/b.hpp")

# ... but the library code of the same package may not.
layer_case(tests_only fail
  PACKAGES
    "runner/internal/high/b|qvl_base||b.hpp"
    "runner/internal/low/a|qvl_base|qvl_b|a.cpp=runner/internal/high/b/b.hpp"
  MESSAGES "runner/internal/low/a/a.cpp: includes runner/internal/high/b (qvl_b), which is not in its DEPS")

# A group the list does not name stops the configure.
layer_case(unlisted fail
  PACKAGES "runner/internal/other/o|qvl_base||o.cpp"
  MESSAGES "runner/internal/other/o: the group other is not in QVL_RUNNER_GROUPS")

# The layers above still hold: platform may not use a runner group.
layer_case(platform_up fail
  PACKAGES
    "runner/internal/low/a|qvl_base||a.hpp"
    "platform/p|qvl_a||p.cpp=runner/internal/low/a/a.hpp"
  MESSAGES "platform/p: depends on runner/internal/low/a, a runner package, from the platform layer"
  ABSENT "of the group")
