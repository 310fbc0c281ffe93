# GCC 12 at -O2 reports -Wrestrict inside libstdc++'s std::string when a literal is joined in
# front of a temporary string ("x" + std::to_string(n)) or assigned to one: a false positive
# of that release (GCC bugs 105329 and 105651). Library code is written around it; the test
# files that meet it have the warning off, each file alone and with GCC 12 only.
function(zaq_gcc12_no_restrict_warning target)
  zaq_gcc12_quiet(${target} restrict ${ARGN})
endfunction()

# Other false positives of GCC 12's flow warnings inside libstdc++ (vector growth, atomics,
# std::equal over a vector's bytes) that test files meet at -O2: off for those files alone,
# with GCC 12 only, one warning each.
function(zaq_gcc12_quiet target warning)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 12 OR
     NOT CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13 OR NOT TARGET ${target})
    return()
  endif()
  set(files)
  foreach(file IN LISTS ARGN)
    list(APPEND files ${PROJECT_SOURCE_DIR}/${file})
  endforeach()
  set_property(SOURCE ${files} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -Wno-${warning})
endfunction()
