# The core manager's logic against a fake platform (portable, sanitizers on natively).
brimlox_add_test(core_manager_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/manager_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/relay_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tracked_process_test.cpp
    LIBS brimlox_core)
target_include_directories(core_manager_test PRIVATE ${PROJECT_SOURCE_DIR})
