# "--version" alone prints the version and a line break and exits 0.
# (Beside another argument it starts the program: see program_test.cpp.)
execute_process(COMMAND ${TAVREL} --version OUTPUT_VARIABLE out RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "--version exited ${rc}")
endif()
if(NOT out STREQUAL "${WANT}\n")
  message(FATAL_ERROR "--version printed [${out}], want [${WANT}\\n]")
endif()
