# The offline analysis (the native linkmole against the prefix's drive_c) against
# linkmole.exe under Wine, on every fixture and on the prefix's system32 files. The
# native program comes from the native build (LINKMOLE_NATIVE_BUILD; scripts/setup.sh
# makes it before the tests run).
add_executable(batch_run ${CMAKE_SOURCE_DIR}/tests/tools/batch_run.cpp)
target_compile_options(batch_run PRIVATE ${LINKMOLE_WARNINGS})
target_link_libraries(batch_run PRIVATE linkmole_test_support ${LINKMOLE_STATIC_LINK})
if(NOT MSVC)
  target_link_options(batch_run PRIVATE -municode)
endif()

set(LINKMOLE_NATIVE_BUILD ${CMAKE_SOURCE_DIR}/build-native CACHE PATH "native build holding the native linkmole")
find_program(LINKMOLE_PYTHON NAMES python3)
if(CMAKE_CROSSCOMPILING AND LINKMOLE_PYTHON)
  add_test(NAME offline_diff
           COMMAND ${LINKMOLE_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/host/offline_diff.py
                   --native ${LINKMOLE_NATIVE_BUILD}/linkmole --exe $<TARGET_FILE:linkmole>
                   --batch $<TARGET_FILE:batch_run> --prefix ${CMAKE_BINARY_DIR}/wineprefix
                   --fixtures ${CMAKE_BINARY_DIR}/fixtures
                   --sxs-source ${CMAKE_SOURCE_DIR}/tests/fixtures/sxs
                   --work ${CMAKE_CURRENT_BINARY_DIR}/offline_diff)
  # It adds assemblies to the shared prefix's store for a while.
  set_tests_properties(offline_diff PROPERTIES TIMEOUT 900 RESOURCE_LOCK wineprefix)
  add_dependencies(batch_run linkmole linkmole_fixtures)
endif()
