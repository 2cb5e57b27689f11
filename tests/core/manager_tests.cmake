# The core manager's logic against a fake platform (portable, sanitizers on natively).
brimlox_add_test(core_manager_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/manager_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/relay_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tracked_process_test.cpp
    LIBS brimlox_core)
target_include_directories(core_manager_test PRIVATE ${PROJECT_SOURCE_DIR})

# The real start sequence under Windows (Wine here), with the test core.
if(WIN32)
    brimlox_add_test(core_manager_win_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/manager_win_test.cpp
        LIBS brimlox_core_win)
    target_compile_definitions(core_manager_win_test PRIVATE BRIMLOX_TEST_CORE_EXE="$<TARGET_FILE:test_core>")
    add_dependencies(core_manager_win_test test_core)
endif()
