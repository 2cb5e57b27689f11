# cmake -DSOURCE_DIR=<dir> -DVERSION=<x.y.z> -DEPOCH_FILE=<file> -DBUILDINFO=<file> -P release_source.cmake
#
# Names what a release is built from, so that anyone can build it again and
# get the same bytes: the time that every stamp of the release takes (the PE
# headers, the zip entries) and the commit, written to EPOCH_FILE and to the
# BUILDINFO text shipped in the release zip, together with the versions of
# the Debian packages whose tools made the bytes. Runs on every build: the
# commit may change without any source file changing. Each file is rewritten
# only when its text changes, so that an unchanged commit strips and zips
# nothing again.
#
# The time is SOURCE_DATE_EPOCH when set, otherwise the commit's time; a tree
# that is not a git checkout takes 315532800 (1980-01-01 00:00:00 UTC, the
# earliest time a zip entry can hold). The commit is BRIMLOX_SOURCE_COMMIT
# when set, otherwise git's HEAD, marked when tracked files differ from it.

# The tools whose versions decide the bytes: the compiler and its runtime
# libraries, the linker, objcopy and windres, the MinGW-w64 headers and
# import libraries, the zip writer, and CMake, which writes the command lines.
set(packages
    g++-mingw-w64-x86-64-posix
    gcc-mingw-w64-x86-64-posix
    binutils-mingw-w64-x86-64
    mingw-w64-x86-64-dev
    zip
    cmake)
set(fallback_epoch 315532800)

# Git answers for SOURCE_DIR only when SOURCE_DIR is the top of its work tree:
# an unpacked source archive inside some other checkout must not take that
# checkout's commit.
function(git_of_source_tree out)
    set(${out} "" PARENT_SCOPE)
    find_program(git git)
    if(NOT git)
        return()
    endif()
    execute_process(COMMAND "${git}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                    OUTPUT_VARIABLE top RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT status EQUAL 0)
        return()
    endif()
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
    if(top STREQUAL source)
        set(${out} "${git}" PARENT_SCOPE)
    endif()
endfunction()

function(git_output out)
    execute_process(COMMAND "${git}" -C "${SOURCE_DIR}" ${ARGN}
                    OUTPUT_VARIABLE text RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "git ${ARGN} failed in ${SOURCE_DIR}")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(write_if_changed file text)
    if(EXISTS "${file}")
        file(READ "${file}" old)
        if(old STREQUAL text)
            return()
        endif()
    endif()
    file(WRITE "${file}" "${text}")
endfunction()

git_of_source_tree(git)

if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
    if(NOT epoch MATCHES "^[0-9]+$")
        message(FATAL_ERROR "SOURCE_DATE_EPOCH is '${epoch}', not a number of seconds")
    endif()
elseif(git)
    git_output(epoch log -1 --format=%ct)
else()
    set(epoch ${fallback_epoch})
endif()

if(DEFINED ENV{BRIMLOX_SOURCE_COMMIT})
    set(commit "$ENV{BRIMLOX_SOURCE_COMMIT}")
elseif(git)
    git_output(commit rev-parse HEAD)
    git_output(changes status --porcelain --untracked-files=no)
    if(NOT changes STREQUAL "")
        string(APPEND commit " with local changes")
    endif()
else()
    set(commit "unknown")
endif()

# string(TIMESTAMP) reads the time from SOURCE_DATE_EPOCH.
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
string(TIMESTAMP readable "%Y-%m-%d %H:%M:%S UTC" UTC)

find_program(dpkg_query dpkg-query)
set(versions "")
foreach(package IN LISTS packages)
    set(version "")
    if(dpkg_query)
        execute_process(COMMAND "${dpkg_query}" -W "-f=\${Version}" "${package}"
                        OUTPUT_VARIABLE version RESULT_VARIABLE status ERROR_QUIET)
        if(NOT status EQUAL 0)
            set(version "")
        endif()
    endif()
    if(version STREQUAL "")
        set(version "(not installed through dpkg)")
    endif()
    string(APPEND versions "${package} ${version}\n")
endforeach()

write_if_changed("${EPOCH_FILE}" "${epoch}\n")
write_if_changed("${BUILDINFO}" "brimlox-tun-service ${VERSION}
commit ${commit}
SOURCE_DATE_EPOCH ${epoch} (${readable})

Built on Debian with these packages, whose versions the bytes depend on:
${versions}")
