# Builds a deliverable shared library: <name>-5-8-4-0.so with hidden visibility, its own
# private copy of the foundation, and a declared exports list that a CTest check enforces.
#
#   zaq_add_deliverable(<name> SOURCES ... EXPORTS sym ... [LIBS ...] [LABEL label])

set(ZAQ_LOADER_VERSION_SUFFIX "5-8-4-0")
set(ZAQ_CHECK_EXPORTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh)
# Every deliverable and stand-in library in one folder, as an installation keeps them: a
# plug-in description names them by file name in this folder.
set(ZAQ_LIBRARY_OUTPUT_DIR ${CMAKE_BINARY_DIR}/lib)

function(zaq_add_deliverable name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;EXPORTS;LIBS" ${ARGN})
  if(NOT ARG_EXPORTS)
    message(FATAL_ERROR "zaq_add_deliverable(${name}): an EXPORTS list is required")
  endif()
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME "${name}-${ZAQ_LOADER_VERSION_SUFFIX}"
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${ZAQ_LIBRARY_OUTPUT_DIR})
  target_link_libraries(${name} PRIVATE zaq_foundation ${ARG_LIBS})
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,-Bsymbolic)
  # clang leaves the sanitizer runtime to the executable, so its sanitized shared objects
  # have undefined runtime symbols by design.
  if(NOT (ZAQ_FUZZ OR (ZAQ_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${name} PROPERTY ZAQ_EXPORTS "${ARG_EXPORTS}")
  set(label deliverable)
  if(ARG_LABEL)
    set(label ${ARG_LABEL})
  endif()
  # The fuzz build's instrumentation exports type information of its own; the check guards
  # the shipped build.
  if(NOT ZAQ_FUZZ)
    zaq_add_exports_check(${name} ${name} "${ARG_EXPORTS}" ${label})
  endif()
endfunction()

# A CTest check that lists the library's defined dynamic symbols and fails on any symbol
# that is not in the declared list.
function(zaq_add_exports_check test_suffix target exports label)
  string(REPLACE ";" "," exports_csv "${exports}")
  add_test(NAME exports.${test_suffix}
    COMMAND ${ZAQ_CHECK_EXPORTS_SCRIPT} $<TARGET_FILE:${target}> ${exports_csv})
  set_tests_properties(exports.${test_suffix} PROPERTIES LABELS "${label}")
endfunction()
