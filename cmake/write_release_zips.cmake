# cmake -DSTAGE=<release stage> -DSOURCE_DIR=<dir> -DEPOCH_FILE=<file> -DRELEASE_ZIP=<zip> -DDEBUG_ZIP=<zip>
#       -DWORK=<dir> -P write_release_zips.cmake
#
# Writes the release zip and the debug zip so that the same files give the
# same bytes on any machine at any time: every entry has the release's time
# (from EPOCH_FILE), fixed permissions and a fixed place in the zip, and no
# owner, no access time, no directory entries. CPack's ZIP generator cannot
# promise that: it records each file's owner and times as they are on disk.
# Info-ZIP's zip with -X keeps only the DOS date and time and the Unix
# permissions of each entry; it takes the time from the file in the local
# zone, hence the fixed zone.

include("${CMAKE_CURRENT_LIST_DIR}/read_release_epoch.cmake")
find_program(zip_program zip)
if(NOT zip_program)
    message(FATAL_ERROR "zip not found: the release zips need Info-ZIP's zip (Debian package zip, installed by scripts/setup.sh)")
endif()

# Copies the files, in this order, into a folder of their own with the given
# permissions and the release's time, then zips them in that order. A "doc"
# goes into docs/ in the zip, as in the sources, so that the README's links
# lead to it in the unzipped folder too; the zip still holds no directory
# entry.
#   zip_in_order(<zip> <folder> <file> <executable|file|doc> [<file> <...> ...])
function(zip_in_order zip folder)
    file(REMOVE_RECURSE "${folder}")
    file(MAKE_DIRECTORY "${folder}")
    set(names "")
    set(args ${ARGN})
    while(args)
        list(POP_FRONT args file mode)
        get_filename_component(name "${file}" NAME)
        if(mode STREQUAL "doc")
            set(name "docs/${name}")
            file(MAKE_DIRECTORY "${folder}/docs")
        endif()
        file(COPY_FILE "${file}" "${folder}/${name}")
        if(mode STREQUAL "executable")
            file(CHMOD "${folder}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                       WORLD_READ WORLD_EXECUTE)
        else()
            file(CHMOD "${folder}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        endif()
        list(APPEND names "${name}")
    endwhile()
    execute_process(COMMAND touch -d "@${epoch}" ${names} WORKING_DIRECTORY "${folder}" COMMAND_ERROR_IS_FATAL ANY)
    # zip adds to an existing archive; ZIPOPT and ZIP would add options.
    file(REMOVE "${zip}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=ZIPOPT --unset=ZIP TZ=UTC0
                            "${zip_program}" -X -D -q -9 "${zip}" ${names}
                    WORKING_DIRECTORY "${folder}" COMMAND_ERROR_IS_FATAL ANY)
    message(STATUS "Wrote ${zip}")
endfunction()

# The guides of docs/ beside the README, and the protocol's schema that one
# of them links to, in the order of their names (GLOB sorts them): an
# administrator or a client author who has only the zip has them too.
file(GLOB guides "${SOURCE_DIR}/docs/*.md" "${SOURCE_DIR}/docs/*.json")
set(guide_entries "")
foreach(guide IN LISTS guides)
    list(APPEND guide_entries "${guide}" doc)
endforeach()
zip_in_order("${RELEASE_ZIP}" "${WORK}/release"
    "${STAGE}/brimlox-tun-service.exe" executable
    "${STAGE}/brimlox-tun-client.exe" executable
    "${SOURCE_DIR}/README.md" file
    ${guide_entries}
    "${SOURCE_DIR}/LICENSE" file
    "${STAGE}/BUILDINFO" file
    "${STAGE}/SHA256SUMS" file)
zip_in_order("${DEBUG_ZIP}" "${WORK}/debug"
    "${STAGE}/brimlox-tun-service.exe.debug" file
    "${STAGE}/brimlox-tun-client.exe.debug" file)
