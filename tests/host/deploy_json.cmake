# --deploy and --deploy-list as JSON, validated against the schema (python3-jsonschema),
# and the native linkmole's deployment against the prefix's drive_c.
set(LINKMOLE_NATIVE_BUILD ${CMAKE_SOURCE_DIR}/build-native CACHE PATH "native build holding the native linkmole")
find_program(LINKMOLE_PYTHON NAMES python3)
if(CMAKE_CROSSCOMPILING AND LINKMOLE_PYTHON)
  add_test(NAME deploy_json_test
           COMMAND ${LINKMOLE_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/host/deploy_json.py
                   --build ${CMAKE_BINARY_DIR} --source ${CMAKE_SOURCE_DIR}
                   --native ${LINKMOLE_NATIVE_BUILD}/linkmole)
  set_tests_properties(deploy_json_test PROPERTIES ENVIRONMENT "${LINKMOLE_TEST_ENV}" TIMEOUT 600)
endif()
