# What every part of the tree shares: the warning set of the project's own code,
# and one account of what a configure left out.

# -Wall -Wextra -Werror on the project's own C and C++ (not on the assembly, and
# not on code the project only links, such as GoogleTest).
add_library(veskel_warnings INTERFACE)
target_compile_options(veskel_warnings INTERFACE $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Werror>)

# veskel_leave_out(<what> <why>): a part that cannot be built here. Under CI
# (CI=true) the configure fails; elsewhere the summary line names it.
function(veskel_leave_out what why)
  set_property(GLOBAL APPEND PROPERTY VESKEL_LEFT_OUT "${what}: ${why}")
endfunction()

# veskel_left_out_by_choice(<what> <option>): switched off by the user; never an error.
function(veskel_left_out_by_choice what option)
  set_property(GLOBAL APPEND PROPERTY VESKEL_OFF "${what} (${option}=OFF)")
endfunction()

# veskel_find_program(<var> <name> <package> <what needs it>): a program the build
# or the tests run. Recorded for the package check (scripts/check-packages).
function(veskel_find_program var name package what)
  find_program(${var} ${name})
  if(${var})
    set_property(GLOBAL APPEND PROPERTY VESKEL_PROGRAMS "${${var}}")
  else()
    veskel_leave_out("${what}" "${name} not found (apt-get install ${package}, or scripts/install-deps)")
  endif()
  set(${var} "${${var}}" PARENT_SCOPE)
endfunction()

function(_veskel_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _veskel_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# veskel_test_input(<file>...): a file the tests read that another build writes
# (an ExternalProject's product); ctest refuses to run before it exists.
function(veskel_test_input)
  set_property(GLOBAL APPEND PROPERTY VESKEL_TEST_INPUTS ${ARGN})
endfunction()

# Called once, at the end of the top-level CMakeLists.txt.
function(veskel_finish)
  _veskel_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(built "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      # Appended to the property, not through target_link_libraries(), so that it
      # goes with either signature the target's own CMakeLists uses.
      set_property(TARGET ${t} APPEND PROPERTY LINK_LIBRARIES veskel_warnings)
    endif()
    get_target_property(not_in_all ${t} EXCLUDE_FROM_ALL)
    if(type STREQUAL "EXECUTABLE" AND NOT not_in_all)
      string(APPEND built "$<TARGET_FILE:${t}>\n")
    endif()
  endforeach()

  # ctest on a tree that is configured but not completely built stops and says
  # how to build it, instead of running (or not finding) part of the tests.
  get_property(byproducts GLOBAL PROPERTY VESKEL_TEST_INPUTS)
  foreach(f IN LISTS byproducts)
    string(APPEND built "${f}\n")
  endforeach()
  if(VESKEL_TARGET STREQUAL "host" AND VESKEL_WITH_TESTS)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/veskel-built.txt CONTENT "${built}")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/ctest-built-check.cmake.in
                   ${CMAKE_BINARY_DIR}/veskel-ctest-check.cmake @ONLY)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
                 ${CMAKE_BINARY_DIR}/veskel-ctest-check.cmake)
  endif()

  # The programs this build runs, compilers included, one path a line.
  get_property(programs GLOBAL PROPERTY VESKEL_PROGRAMS)
  list(APPEND programs ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER} ${CMAKE_AR} ${CMAKE_RANLIB} ${CMAKE_LINKER}
                       ${CMAKE_OBJCOPY} ${CMAKE_MAKE_PROGRAM} ${CMAKE_COMMAND} ${CMAKE_CTEST_COMMAND})
  list(REMOVE_DUPLICATES programs)
  list(JOIN programs "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/veskel-programs.txt "${text}\n")

  get_property(left_out GLOBAL PROPERTY VESKEL_LEFT_OUT)
  get_property(switched_off GLOBAL PROPERTY VESKEL_OFF)
  if(left_out AND "$ENV{CI}" STREQUAL "true")
    list(JOIN left_out "\n  " text)
    message(FATAL_ERROR "CI=true and parts of the build are missing:\n  ${text}")
  endif()
  set(summary "")
  if(left_out)
    list(JOIN left_out "; " text)
    string(APPEND summary "left out: ${text}")
  endif()
  if(switched_off)
    list(JOIN switched_off ", " text)
    if(summary)
      string(APPEND summary "; ")
    endif()
    string(APPEND summary "switched off: ${text}")
  endif()
  if(summary)
    message(STATUS "veskel (${VESKEL_TARGET}): ${summary}")
  else()
    message(STATUS "veskel (${VESKEL_TARGET}): every part configured")
  endif()
endfunction()
