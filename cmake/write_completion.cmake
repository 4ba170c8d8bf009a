# Writes the completion script that PROGRAM prints for SHELL_NAME to OUTPUT,
# and nothing at all when the program fails. Run with `cmake -P`.
execute_process(
  COMMAND ${PROGRAM} completion ${SHELL_NAME}
  OUTPUT_FILE ${OUTPUT}.part
  ERROR_VARIABLE messages
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.part)
  message(FATAL_ERROR "${PROGRAM} completion ${SHELL_NAME} failed (${status}):\n${messages}")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
