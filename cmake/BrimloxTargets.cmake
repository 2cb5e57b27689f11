# Anyone can rebuild a release from its commit and get the same bytes, so
# nothing of the build machine may reach the executables. The folders of the
# sources and of the build tree become "." and "build" in the debug
# information and in __FILE__; GCC tries the last map first, so the build
# tree, often inside the sources, is named last. The linker leaves the PE
# header's time stamp at zero: the release stage stamps the commit's time
# when it strips the executables (BrimloxRelease.cmake).
function(brimlox_reproducible_windows_build target)
    target_compile_options(${target} PRIVATE
        "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
        "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
    target_link_options(${target} PUBLIC -Wl,--no-insert-timestamp)
endfunction()

# ccache's base_dir setting hands the compiler each source path relative to
# the build folder, and the compiler writes that path into the debug
# information, past the maps above: an executable built through it would
# differ from one built without it, or in a folder of another depth. Without
# base_dir, ccache passes the paths as they are and only reuses what the
# compiler would have written here.
if(WIN32)
    foreach(lang C CXX)
        if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache" AND NOT CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "CCACHE_BASEDIR")
            set(CMAKE_${lang}_COMPILER_LAUNCHER "${CMAKE_COMMAND}" -E env CCACHE_BASEDIR= ${CMAKE_${lang}_COMPILER_LAUNCHER})
        endif()
    endforeach()
endif()

# Compile settings for our own targets only: third-party code (GoogleTest) is
# built with its own flags and does not have to be warning-free under ours.
function(brimlox_target_defaults target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    if(WIN32)
        target_compile_definitions(${target} PUBLIC UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
        # One file to copy: no MinGW runtime DLLs beside the executable.
        target_link_options(${target} PUBLIC -static -static-libgcc -static-libstdc++)
        brimlox_reproducible_windows_build(${target})
    endif()
    if(BRIMLOX_SANITIZE)
        target_compile_options(${target} PUBLIC -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
        target_link_options(${target} PUBLIC -fsanitize=address,undefined)
    endif()
    if(BRIMLOX_SANITIZE_THREAD)
        target_compile_options(${target} PUBLIC -fsanitize=thread -fno-omit-frame-pointer)
        target_link_options(${target} PUBLIC -fsanitize=thread)
    endif()
endfunction()

# A library of our own code. Portable areas call this for their portable part
# in every build; Win32 parts are added only when building for Windows.
function(brimlox_add_library target)
    add_library(${target} STATIC ${ARGN})
    brimlox_target_defaults(${target})
endfunction()

# A Windows program with a wmain entry.
function(brimlox_add_windows_executable target)
    add_executable(${target} ${ARGN})
    brimlox_target_defaults(${target})
    target_link_options(${target} PRIVATE -municode)
endfunction()

# How long a test may take before CTest ends it as failed. Most tests take a
# few seconds even with every core busy; a hang then costs this much, not
# minutes. A test that needs longer by design names its own bound (TIMEOUTS
# below), about three times what it takes on a loaded machine.
set(BRIMLOX_TEST_TIMEOUT 45)

# A GoogleTest program. Each test case becomes one CTest test; under Wine the
# listing runs before each test instead of at build time, with a generous
# time-out, because the first Wine start in a fresh prefix is slow.
#   brimlox_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l] [PROPERTIES k v ...]
#                    [TIMEOUTS Suite.Test seconds ...])
# TIMEOUTS gives single tests a bound of their own. The names are checked
# when CTest reads the tests: a name that matches no test stops the run.
function(brimlox_add_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;PROPERTIES;TIMEOUTS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    brimlox_target_defaults(${name})
    target_link_libraries(${name} PRIVATE ${T_LIBS} brimlox_test_main GTest::gmock)
    set(props TIMEOUT ${BRIMLOX_TEST_TIMEOUT})
    if(T_LABELS)
        list(APPEND props LABELS "${T_LABELS}")
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 180
        PROPERTIES ${props} ${T_PROPERTIES})
    if(T_TIMEOUTS)
        brimlox_add_test_timeouts(${name} ${T_TIMEOUTS})
    endif()
endfunction()

# The tests' own bounds, set after the listing of `program` has made its
# tests: CTest reads this file after the listing's, in the order they were
# added to the folder, and the listing leaves its tests' names in
# `<program>_TESTS` (gtest_discover_tests' TEST_LIST), unless the program
# was not built, which CTest reports itself.
function(brimlox_add_test_timeouts program)
    set(pairs ${ARGN})
    list(LENGTH pairs count)
    math(EXPR odd "${count} % 2")
    if(odd)
        message(FATAL_ERROR "brimlox_add_test(${program}): TIMEOUTS takes pairs of a test name and seconds")
    endif()
    set(script "")
    while(pairs)
        list(POP_FRONT pairs test seconds)
        # list(FIND) rather than IN_LIST: CTest reads this file without the
        # policies of a project.
        string(APPEND script
            "list(FIND ${program}_TESTS \"${test}\" found)\n"
            "if(DEFINED ${program}_TESTS AND found EQUAL -1)\n"
            "    message(FATAL_ERROR \"${program}: TIMEOUTS names ${test}, which is not one of its tests\")\n"
            "endif()\n"
            "set_tests_properties(\"${test}\" PROPERTIES TIMEOUT ${seconds})\n")
    endwhile()
    set(file "${CMAKE_CURRENT_BINARY_DIR}/${program}_timeouts.cmake")
    file(WRITE "${file}" "${script}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()
