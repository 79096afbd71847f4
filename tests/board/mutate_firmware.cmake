# Copies the firmware's sources to DST with one change, for a firmware image
# with a single known bug. FILE is relative to the source tree; FROM must occur
# in it exactly once, so that a mutation cannot silently stop applying. Files
# are only rewritten when they differ, so an unchanged tree rebuilds nothing.
# Only the mutated file itself is left out (others may share its name).
string(REGEX REPLACE "([][+.*()^$])" "\\\\\\1" path_regex "${SRC}/${FILE}")
foreach(part CMakeLists.txt cmake STM32 driver)
  file(COPY ${SRC}/${part} DESTINATION ${DST} REGEX "^${path_regex}$" EXCLUDE)
endforeach()
file(READ ${SRC}/${FILE} text)
string(FIND "${text}" "${FROM}" first)
string(FIND "${text}" "${FROM}" last REVERSE)
if(first EQUAL -1 OR NOT first EQUAL last)
  message(FATAL_ERROR "mutation: '${FROM}' must occur once in ${FILE}")
endif()
string(REPLACE "${FROM}" "${TO}" text "${text}")
file(WRITE ${DST}/${FILE}.new "${text}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${DST}/${FILE}.new ${DST}/${FILE})
file(REMOVE ${DST}/${FILE}.new)
