# The core manager: portable logic, tested natively against a fake platform.
brimlox_add_library(brimlox_core
    ${CMAKE_CURRENT_LIST_DIR}/core_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tracked_process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/output_relay.cpp)
target_link_libraries(brimlox_core PUBLIC brimlox_core_rules brimlox_protocol brimlox_base)

# The Win32 side: processes, pipes, files and the process-wide platform object.
if(WIN32)
    brimlox_add_library(brimlox_core_win
        ${CMAKE_CURRENT_LIST_DIR}/core_platform_win.cpp
        ${CMAKE_CURRENT_LIST_DIR}/output_pipe_win.cpp
        ${CMAKE_CURRENT_LIST_DIR}/process_launch_win.cpp)
    target_link_libraries(brimlox_core_win PUBLIC brimlox_core brimlox_base_win)
endif()
