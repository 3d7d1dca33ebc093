# The gateway's path end to end: the MIPS orvane-host, orvane_kelvra.so and
# kelvra-sim under qemu-mipsel against the native tools of the desk build
# (ORVANE_NATIVE_BIN, the native build directory), each run compared with
# the same run of the native tools. Python scripts under Debian's python3,
# like the dashboard's; each run once, not per build type.
set(ORVANE_NATIVE_BIN "" CACHE PATH
    "Native build directory whose orvane-host and kelvra-sim the gateway's tests run against")

# The MIPS tools as programs the scripts start by path: the emulator's
# command line in front, so that a pid the script holds is the tool's.
set(emulator_line "")
foreach(word ${CMAKE_CROSSCOMPILING_EMULATOR})
  string(APPEND emulator_line "'${word}' ")
endforeach()
foreach(tool orvane-host kelvra-sim orvane-host-no-dashboard)
  if(TARGET ${tool})
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/gateway/${tool}
         CONTENT "#!/bin/sh\n# ${tool} for the gateway, run under qemu-user on this machine.\nexec ${emulator_line}'$<TARGET_FILE:${tool}>' \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()

set(gateway_env
  "ORVANE_MIPS_BIN=${CMAKE_BINARY_DIR}/gateway"
  "ORVANE_NATIVE_BIN=${ORVANE_NATIVE_BIN}")
add_test(NAME gateway_end_to_end
  COMMAND /usr/bin/python3 -B ${CMAKE_CURRENT_SOURCE_DIR}/gateway/gateway_test.py)
set_tests_properties(gateway_end_to_end PROPERTIES ENVIRONMENT "${gateway_env}" SKIP_RETURN_CODE 77 TIMEOUT 300)

# The page and the metrics of the MIPS host, by the dashboard's own tests.
if(ORVANE_DASHBOARD)
  foreach(suite browser prometheus coding)
    add_test(NAME gateway_web_${suite} COMMAND /usr/bin/python3 -B ${CMAKE_CURRENT_SOURCE_DIR}/web/${suite}_test.py)
    set_tests_properties(gateway_web_${suite} PROPERTIES
      ENVIRONMENT "ORVANE_HOST=${CMAKE_BINARY_DIR}/gateway/orvane-host" TIMEOUT 300)
  endforeach()
endif()

# The OpenWrt recipes' DEPENDS, made from the NEEDED entries of these very
# binaries, and the sizes, exported symbols and flash of the tools against
# their budgets and the Sizes table of docs/gateway.md.
add_test(NAME openwrt_depends
  COMMAND /usr/bin/python3 -B ${CMAKE_CURRENT_SOURCE_DIR}/gateway/openwrt_depends_test.py)
set_tests_properties(openwrt_depends PROPERTIES
  ENVIRONMENT "ORVANE_MIPS_BUILD=${CMAKE_BINARY_DIR};ORVANE_READELF=${CMAKE_READELF}")
if(ORVANE_DASHBOARD)
  add_test(NAME gateway_sizes
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/desk-size.sh --check ${PROJECT_SOURCE_DIR}/docs/gateway.md ${CMAKE_BINARY_DIR})
endif()
# The desk host's OpenWrt recipe read as an SDK would, built with cmake.mk's
# flags against this sysroot, installed by its own rules, and its packaged
# orvane-host run on the plug-in it carries.
if(ORVANE_DASHBOARD)
  add_test(NAME openwrt_recipe
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/check_openwrt_recipe.sh ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/openwrt-recipe)
  set_tests_properties(openwrt_recipe PROPERTIES TIMEOUT 900)
endif()
