# The layering check: a package includes only its own headers and those of
# the packages its DEPS name (its tests also those of TEST_DEPS), and every
# dependency points down the layers:
#   platform  <  core, chassis (neither uses the other)  <  runner/internal
#   <  features  <  the programs.
# Inside runner/internal the groups (runner/internal/<group>/...) are layers
# too, in the order QVL_RUNNER_GROUPS gives: a package's DEPS and the
# #include lines of its library code name only its own group and groups
# before it in the list. Tests, fuzz targets and benchmarks may include what
# their package's TEST_DEPS name, as they may across the layers above.
# qvl_package records each package; qvl_check_layers(), called once every
# folder has been read, reads the #include lines and stops the configure on
# any include or DEPS entry that breaks these rules.
#
#   scripts/group-graph.py    prints the includes between the groups, and
#                             their cycles if any.
include_guard(GLOBAL)

# The groups under runner/internal, bottom first. A new group goes in here at
# the place its includes say; a group missing from the list stops the
# configure.
set(QVL_RUNNER_GROUPS
  # The runner's own support, knowing no subsystem: hand-over and self-swap,
  # the stop switch, release manifests, the spawn tally.
  core
  # The subsystems that own one outside thing each, and what few others
  # build on: git and the forges, then the foundation (homes, profile,
  # zones, masking, the journal, the decision rail), the machine's services.
  git forge foundation service office codemap models memory context
  terminals usage capacity sharing browser studio product qa repomap
  # The coding agent's pieces, which the workspaces drive.
  agent
  # What combines the subsystems.
  blocks delivery runs flows workspaces machine night pulse clones delegate
  qorchats
  # The runner's server and route wiring, and the feature host mounted on it.
  server features
  # The front ends of `qvl` that stand on all of the above.
  mcp cli remote
)

# The group of a folder under runner/internal ("" for any other folder).
function(qvl_group_of reldir out)
  if(reldir MATCHES "^runner/internal/([^/]+)")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Sets `out` to TRUE when group `from` may use group `to`: the same group or
# one before it in QVL_RUNNER_GROUPS.
function(qvl_group_may_use from to out)
  list(FIND QVL_RUNNER_GROUPS "${from}" a)
  list(FIND QVL_RUNNER_GROUPS "${to}" b)
  if(a GREATER_EQUAL 0 AND b GREATER_EQUAL 0 AND b LESS_EQUAL a)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(qvl_layer_of reldir out)
  if(reldir MATCHES "^platform/")
    set(${out} platform PARENT_SCOPE)
  elseif(reldir MATCHES "^core/")
    set(${out} core PARENT_SCOPE)
  elseif(reldir MATCHES "^chassis")
    set(${out} chassis PARENT_SCOPE)
  elseif(reldir MATCHES "^runner/internal/")
    set(${out} runner PARENT_SCOPE)
  elseif(reldir MATCHES "^features/")
    set(${out} features PARENT_SCOPE)
  else()
    set(${out} program PARENT_SCOPE)
  endif()
endfunction()

# What each layer may use.
set(QVL_LAYER_USES_platform platform)
set(QVL_LAYER_USES_core platform core)
set(QVL_LAYER_USES_chassis platform chassis)
set(QVL_LAYER_USES_runner platform core chassis runner)
set(QVL_LAYER_USES_features platform core chassis runner features)
set(QVL_LAYER_USES_program platform core chassis runner features program)

function(qvl_record_package name dir deps test_deps)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
  string(MAKE_C_IDENTIFIER "${rel}" key)
  set_property(GLOBAL APPEND PROPERTY QVL_PACKAGES ${name})
  set_property(GLOBAL PROPERTY QVL_PKG_DIR_${name} "${rel}")
  set_property(GLOBAL PROPERTY QVL_PKG_DEPS_${name} "${deps}")
  set_property(GLOBAL PROPERTY QVL_PKG_TEST_DEPS_${name} "${test_deps}")
  set_property(GLOBAL PROPERTY QVL_DIR_PKG_${key} ${name})
endfunction()

function(qvl_check_layers)
  get_property(pkgs GLOBAL PROPERTY QVL_PACKAGES)
  set(problems "")
  foreach(p IN LISTS pkgs)
    get_property(rel GLOBAL PROPERTY QVL_PKG_DIR_${p})
    get_property(deps GLOBAL PROPERTY QVL_PKG_DEPS_${p})
    get_property(test_deps GLOBAL PROPERTY QVL_PKG_TEST_DEPS_${p})
    qvl_layer_of("${rel}" layer)
    qvl_group_of("${rel}" group)
    if(group AND NOT group IN_LIST QVL_RUNNER_GROUPS)
      list(APPEND problems "${rel}: the group ${group} is not in QVL_RUNNER_GROUPS (cmake/layers.cmake)")
      set(group "")
    endif()
    set(allowed "")
    foreach(d IN LISTS deps)
      if(d MATCHES "^qvl_(.+)$")
        list(APPEND allowed ${CMAKE_MATCH_1})
      endif()
    endforeach()
    set(allowed_tests ${allowed})
    foreach(d IN LISTS test_deps)
      if(d MATCHES "^qvl_(.+)$")
        list(APPEND allowed_tests ${CMAKE_MATCH_1})
      endif()
    endforeach()
    # DEPS themselves must point down.
    foreach(d IN LISTS allowed)
      get_property(drel GLOBAL PROPERTY QVL_PKG_DIR_${d})
      if("${drel}" STREQUAL "")  # not a package of the tree (an outside library)
        continue()
      endif()
      qvl_layer_of("${drel}" dlayer)
      if(NOT dlayer IN_LIST QVL_LAYER_USES_${layer})
        list(APPEND problems "${rel}: depends on ${drel}, a ${dlayer} package, from the ${layer} layer")
      elseif(group AND dlayer STREQUAL "runner")
        qvl_group_of("${drel}" dgroup)
        qvl_group_may_use("${group}" "${dgroup}" may)
        if(NOT may)
          list(APPEND problems "${rel}: depends on ${drel}, of the group ${dgroup}, which is not below ${group}")
        endif()
      endif()
    endforeach()
    file(GLOB files "${PROJECT_SOURCE_DIR}/${rel}/*.cpp" "${PROJECT_SOURCE_DIR}/${rel}/*.hpp"
                    "${PROJECT_SOURCE_DIR}/${rel}/fuzz/*.cpp")
    foreach(f IN LISTS files)
      file(STRINGS "${f}" lines REGEX "^#include \"")
      get_filename_component(fname "${f}" NAME)
      set(ok ${allowed})
      set(test_file FALSE)
      if(fname MATCHES "_test\\.(cpp|hpp)$|^test_support\\.hpp$|/fuzz/" OR f MATCHES "/fuzz/")
        set(ok ${allowed_tests})
        set(test_file TRUE)
      endif()
      foreach(line IN LISTS lines)
        if(NOT line MATCHES "^#include \"([^\"]+)/[^/\"]+\"")
          continue()
        endif()
        set(idir "${CMAKE_MATCH_1}")
        string(FIND "${idir}/" "${rel}/" at)
        if(at EQUAL 0)
          continue()  # the package's own folder or one inside it
        endif()
        string(MAKE_C_IDENTIFIER "${idir}" key)
        get_property(ipkg GLOBAL PROPERTY QVL_DIR_PKG_${key})
        if("${ipkg}" STREQUAL "")
          continue()
        endif()
        if(NOT ipkg IN_LIST ok)
          file(RELATIVE_PATH frel "${PROJECT_SOURCE_DIR}" "${f}")
          list(APPEND problems "${frel}: includes ${idir} (qvl_${ipkg}), which is not in its DEPS")
        elseif(group AND NOT test_file)
          qvl_group_of("${idir}" igroup)
          if(igroup)
            qvl_group_may_use("${group}" "${igroup}" may)
            if(NOT may)
              file(RELATIVE_PATH frel "${PROJECT_SOURCE_DIR}" "${f}")
              list(APPEND problems "${frel}: includes ${idir}, of the group ${igroup}, which is not below ${group}")
            endif()
          endif()
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Package layering is broken:\n  ${text}")
  endif()
endfunction()
