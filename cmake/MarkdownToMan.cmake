# cmake -DINPUT=USAGE.md -DHELP=help.txt -DOUTPUT=vesk7z.1 -DVERSION=x.y.z -P MarkdownToMan.cmake
find_program(AWK NAMES awk gawk mawk REQUIRED)
execute_process(COMMAND ${AWK} -v version=${VERSION} -f ${CMAKE_CURRENT_LIST_DIR}/md2man.awk ${HELP} ${INPUT}
  OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "could not make ${OUTPUT} from ${INPUT}")
endif()
