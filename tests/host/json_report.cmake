# linkmole.exe end to end from the host: the JSON report, the run's JSON Lines, many files
# and folders, long paths; every document validated against the schema with Debian's
# python3-jsonschema.
find_program(LINKMOLE_PYTHON NAMES python3)
if(CMAKE_CROSSCOMPILING AND LINKMOLE_PYTHON)
  add_test(NAME json_report_test
           COMMAND ${LINKMOLE_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/host/json_report.py
                   --build ${CMAKE_BINARY_DIR} --source ${CMAKE_SOURCE_DIR})
  set_tests_properties(json_report_test PROPERTIES ENVIRONMENT "${LINKMOLE_TEST_ENV}" TIMEOUT 600)
endif()
