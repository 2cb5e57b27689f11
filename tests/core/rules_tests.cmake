# Tests of the core's command-line, path, environment and exit-text rules.
brimlox_add_test(core_rules_test
    SOURCES command_line_test.cpp win_path_test.cpp environment_test.cpp exit_status_test.cpp
    LIBS brimlox_core_rules)

