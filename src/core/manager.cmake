# The core manager: portable logic, tested natively against a fake platform.
brimlox_add_library(brimlox_core
    ${CMAKE_CURRENT_LIST_DIR}/clash_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tracked_process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/output_relay.cpp)
target_link_libraries(brimlox_core PUBLIC brimlox_core_rules brimlox_protocol brimlox_base)
