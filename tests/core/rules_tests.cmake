# Tests of the core's command-line, path, environment and exit-text rules.
brimlox_add_test(core_rules_test
    SOURCES command_line_test.cpp win_path_test.cpp environment_test.cpp exit_status_test.cpp
    LIBS brimlox_core_rules)


if(WIN32)
    # The same quoting checked against the system's own parser, and the
    # interpreter's command line against a real cmd.exe and the test core.
    brimlox_add_test(core_rules_win_test
        SOURCES command_line_win_test.cpp
        LIBS brimlox_core_rules brimlox_base_win shell32)
    target_compile_definitions(core_rules_win_test PRIVATE BRIMLOX_TEST_CORE_EXE="$<TARGET_FILE:test_core>")
    add_dependencies(core_rules_win_test test_core)
endif()
