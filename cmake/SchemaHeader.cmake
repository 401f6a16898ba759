# C headers made at build time from type schemas with the built tool
# (vyrbinlog schema --c-header), for the programs that write those types.
#
# Included, the file defines vyrbinlog_schema_header(OUTPUT SCHEMA). Run with
# cmake -P, it makes one header: the tool's standard output goes to a file
# of its own and replaces OUTPUT only when the tool succeeds, so a failed run
# leaves no header behind to pass for a good one. Under a cross build the
# emulator runs the tool.

if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${EMULATOR} ${TOOL} schema --c-header ${SCHEMA}
    OUTPUT_FILE ${OUTPUT}.part RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    file(REMOVE ${OUTPUT}.part)
    message(FATAL_ERROR "vyrbinlog schema --c-header ${SCHEMA}: ${_rc}")
  endif()
  file(RENAME ${OUTPUT}.part ${OUTPUT})
  return()
endif()

set(VYRBINLOG_SCHEMA_HEADER_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(vyrbinlog_schema_header output schema)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:vyrbinlog_tool> "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
      -DSCHEMA=${schema} -DOUTPUT=${output} -P ${VYRBINLOG_SCHEMA_HEADER_SCRIPT}
    DEPENDS vyrbinlog_tool ${schema} ${VYRBINLOG_SCHEMA_HEADER_SCRIPT}
    COMMENT "Making ${output} from the type schema ${schema}"
    VERBATIM)
endfunction()
