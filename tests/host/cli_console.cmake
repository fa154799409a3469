# cli_test reads version resources, and its CliConsole group needs a console, which
# Wine can only create with a display. scripts/test.sh runs the Wine tests under one
# Xvfb display (the prefix's desktop process stays on the display that started it),
# and this second run of the group turns a missing console into a failure instead
# of a skip, so the console path cannot go untested unnoticed.
if(TARGET cli_test)
  target_link_libraries(cli_test PRIVATE version)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME cli_console_test
             COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:cli_test>
                     --gtest_filter=CliConsole.*)
    set_tests_properties(cli_console_test PROPERTIES
      ENVIRONMENT "${LINKMOLE_TEST_ENV};LINKMOLE_REQUIRE_CONSOLE=1" TIMEOUT 300
      RESOURCE_LOCK xvfb)
    # Only that run opens consoles: a console window on the display takes the
    # activation from a window test running meanwhile (its focus checks then see none).
    set_property(TEST cli_test APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-CliConsole.*")
  endif()
endif()
