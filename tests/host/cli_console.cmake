# cli_test reads version resources, and its CliConsole group needs a console, which
# Wine can only create with a display: run that group once more under Xvfb, where a
# missing console is a failure rather than a skip. Tests under Xvfb take the "xvfb"
# lock: the prefix's desktop process lives on whichever display started it.
if(TARGET cli_test)
  target_link_libraries(cli_test PRIVATE version)
  find_program(LINKMOLE_XVFB_RUN xvfb-run)
  if(CMAKE_CROSSCOMPILING AND LINKMOLE_XVFB_RUN)
    add_test(NAME cli_console_test
             COMMAND ${LINKMOLE_XVFB_RUN} -a ${CMAKE_CROSSCOMPILING_EMULATOR}
                     $<TARGET_FILE:cli_test> --gtest_filter=CliConsole.*)
    set_tests_properties(cli_console_test PROPERTIES
      ENVIRONMENT "${LINKMOLE_TEST_ENV};LINKMOLE_REQUIRE_CONSOLE=1" TIMEOUT 300
      RESOURCE_LOCK xvfb)
  endif()
endif()
