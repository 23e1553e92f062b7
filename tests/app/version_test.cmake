# "--version" alone prints the version and a line break and exits 0;
# beside another argument it prints no version.
execute_process(COMMAND ${TAVREL} --version OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "--version exited ${rc}")
endif()
if(NOT out STREQUAL "${WANT}\n")
  message(FATAL_ERROR "--version printed [${out}], want [${WANT}\\n]")
endif()
execute_process(COMMAND ${TAVREL} --version --other OUTPUT_VARIABLE out2 RESULT_VARIABLE rc2)
if(out2 MATCHES "^${WANT}\n$")
  message(FATAL_ERROR "--version beside another argument printed the version")
endif()
