# Prints the size of the plug-in as it would ship, stripped of symbols and
# debug information: the figure that counts against the gateway's flash.
#   cmake -DPLUGIN=... -DSTRIP=... -DOUT=... -P plugin-size.cmake
execute_process(COMMAND ${STRIP} --strip-unneeded -o ${OUT} ${PLUGIN} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(WARNING "could not strip ${PLUGIN}")
  return()
endif()
file(SIZE ${OUT} stripped)
file(SIZE ${PLUGIN} unstripped)
message(STATUS "orvane_kelvra.so: ${stripped} bytes stripped (${unstripped} as built)")
