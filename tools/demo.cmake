# Runs a real update on the sample collection: cmake -DTOOL=... -DSAMPLE=...
# -DDIR=... -P demo.cmake. The sample is laid out afresh in DIR/Tunehoard.
#
# Run 1 updates it from release 81.0 to 82.0 and files the script in
# DOCUMENTS. Run 2 lays the collection out again as it was before the update
# but keeps the script filed by run 1, as when an update is carried out a
# second time: every entry succeeds, the filing copy collides with the copy
# already there, and the run ends with one error (status 255).

foreach(var TOOL SAMPLE DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "demo.cmake needs -D${var}=...")
  endif()
endforeach()

set(top "${DIR}/Tunehoard")
set(filed "${top}/DOCUMENTS/Update82.klr")

function(lay_out)
  file(REMOVE_RECURSE "${top}")
  execute_process(COMMAND "${SAMPLE}" "${top}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "klor-sample failed (${rc})")
  endif()
endfunction()

function(run_update expected)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env KLOR_NO_PROMPT=1 "${TOOL}"
                  WORKING_DIRECTORY "${top}/update" RESULT_VARIABLE rc)
  message(STATUS "klor-update ended with status ${rc}")
  if(NOT rc EQUAL expected)
    message(FATAL_ERROR "expected status ${expected}")
  endif()
endfunction()

message(STATUS "Run 1: update the sample collection in ${top}")
lay_out()
run_update(0)
if(NOT EXISTS "${filed}")
  message(FATAL_ERROR "the script was not filed in DOCUMENTS")
endif()

message(STATUS "Run 2: the same update again, its script already filed")
file(READ "${filed}" filed_script)
lay_out()
file(WRITE "${filed}" "${filed_script}")
run_update(255)
file(READ "${top}/update/Errors82.klr" log)
message(STATUS "Errors82.klr holds:\n${log}")
