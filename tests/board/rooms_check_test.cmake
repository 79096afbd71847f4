# The rooms check (cmake/check-rooms.cmake) on small trees: a clean one passes;
# a back-edge, Unicorn outside its room and a socket outside its room each fail
# with the file named. Run: cmake -DCHECK=<check-rooms.cmake> -DWORK=<dir> -P this.
set(rooms "core:|engine:core|gdb:core")
set(places "core/=core|engine/=engine|gdb/=gdb")

function(tree case)
  file(REMOVE_RECURSE ${WORK}/${case})
  file(WRITE ${WORK}/${case}/core/model.hpp "#pragma once\n#include <cstdint>\n")
  file(WRITE ${WORK}/${case}/engine/cpu.cpp "#include \"engine/cpu.hpp\"\n#include \"core/model.hpp\"\n")
  file(WRITE ${WORK}/${case}/engine/cpu.hpp "#pragma once\n#include <unicorn/unicorn.h>\n")
  file(WRITE ${WORK}/${case}/gdb/socket.cpp "#include <sys/socket.h>\n#include \"core/model.hpp\"\n")
endfunction()

function(check case expect_ok expect_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK}/${case} -DROOMS=${rooms} -DPLACES=${places}
    -DUNICORN=engine -DSOCKETS=gdb -P ${CHECK} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${case}: a clean tree was refused:\n${err}")
  endif()
  if(NOT expect_ok)
    if(rc EQUAL 0)
      message(FATAL_ERROR "${case}: passed the check")
    endif()
    string(FIND "${err}" "${expect_text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${case}: the message does not say \"${expect_text}\":\n${err}")
    endif()
  endif()
endfunction()

tree(clean)
check(clean TRUE "")

tree(back-edge)
file(APPEND ${WORK}/back-edge/core/model.hpp "#include \"engine/cpu.hpp\"\n")
check(back-edge FALSE "core/model.hpp: room core includes engine/cpu.hpp of room engine")

tree(unicorn)
file(APPEND ${WORK}/unicorn/core/model.hpp "#include <unicorn/unicorn.h>\n")
check(unicorn FALSE "core/model.hpp: includes unicorn/unicorn.h")

tree(socket)
file(WRITE ${WORK}/socket/engine/net.cpp "#include <netinet/in.h>\n")
check(socket FALSE "engine/net.cpp: includes netinet/in.h")

tree(roomless)
file(WRITE ${WORK}/roomless/stray.cpp "\n")
check(roomless FALSE "stray.cpp: in no room")
