# Installs the build in BUILD into a scratch prefix and checks that the tool
# lands in bin/: cmake -DBUILD=... -DPREFIX=... -P install-check.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc})")
endif()
if(NOT EXISTS "${PREFIX}/bin/klor-update" OR IS_DIRECTORY "${PREFIX}/bin/klor-update")
  message(FATAL_ERROR "klor-update is not in ${PREFIX}/bin")
endif()
file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
if(NOT installed STREQUAL "bin/klor-update")
  message(FATAL_ERROR "installed more than the tool: ${installed}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
