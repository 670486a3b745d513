# Runs a digest replay twice, once with its allocations padded (KD_REPLAY_PADDING), and fails
# unless both print the same digest.
# Usage: cmake -DBINARY=... -DCORPUS=... -P same_digest.cmake
foreach(run plain padded)
  if(run STREQUAL padded)
    set(env KD_REPLAY_PADDING=1)
  else()
    set(env --unset=KD_REPLAY_PADDING)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} ${BINARY} ${CORPUS}
                  OUTPUT_VARIABLE out_${run} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${BINARY} (${run}) failed: ${status}")
  endif()
  message(STATUS "${run}: ${out_${run}}")
endforeach()
if(NOT out_plain STREQUAL out_padded)
  message(FATAL_ERROR "the output differs between the two processes")
endif()
