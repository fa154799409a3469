# The PE reader against llvm-readobj (and llvm-objdump for forwarder texts) on the
# Wine prefix's system files and on writer-made samples, plus a load of every file
# in the system directories. The host script runs the dump tool under Wine itself.
add_executable(pe_dump ${CMAKE_SOURCE_DIR}/tests/tools/pe_dump.cpp)
target_compile_options(pe_dump PRIVATE ${LINKMOLE_WARNINGS})
target_link_libraries(pe_dump PRIVATE linkmole_test_support ${LINKMOLE_STATIC_LINK})
if(NOT MSVC)
  target_link_options(pe_dump PRIVATE -municode)
endif()

find_program(LINKMOLE_READOBJ NAMES llvm-readobj-14 llvm-readobj)
find_program(LINKMOLE_OBJDUMP NAMES llvm-objdump-14 llvm-objdump)
find_program(LINKMOLE_PYTHON NAMES python3)
if(CMAKE_CROSSCOMPILING AND LINKMOLE_READOBJ AND LINKMOLE_OBJDUMP AND LINKMOLE_PYTHON)
  set(pe_diff_args --dump $<TARGET_FILE:pe_dump> --prefix ${CMAKE_BINARY_DIR}/wineprefix
      --readobj ${LINKMOLE_READOBJ} --objdump ${LINKMOLE_OBJDUMP}
      --work ${CMAKE_CURRENT_BINARY_DIR}/pe_diff)
  add_test(NAME pe_diff_readobj
           COMMAND ${LINKMOLE_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/host/pe_diff.py diff ${pe_diff_args})
  add_test(NAME pe_load_all_system
           COMMAND ${LINKMOLE_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/host/pe_diff.py loadall ${pe_diff_args})
  set_tests_properties(pe_diff_readobj pe_load_all_system PROPERTIES TIMEOUT 900)
endif()
