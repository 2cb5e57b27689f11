# What an administrator downloads: the two executables with version
# information and a manifest, stripped, in brimlox-tun-service-<version>-win64.zip
# with the README, the licence and their checksums; their debug information
# in ...-win64-debug.zip, so that a crash address from a released executable
# can still be resolved. `cmake --build --preset windows --target package`
# makes both zips in the build tree.

# The version is written once, in src/base/version.h; the build reads it from
# there and configures again whenever that file changes.
set(BRIMLOX_VERSION_HEADER "${PROJECT_SOURCE_DIR}/src/base/version.h")
file(STRINGS "${BRIMLOX_VERSION_HEADER}" version_line REGEX "kServiceVersion = \"")
if(NOT version_line MATCHES "kServiceVersion = \"([0-9]+)\\.([0-9]+)\\.([0-9]+)\"")
    message(FATAL_ERROR "no kServiceVersion = \"major.minor.patch\" line in ${BRIMLOX_VERSION_HEADER}")
endif()
set(BRIMLOX_VERSION_MAJOR ${CMAKE_MATCH_1})
set(BRIMLOX_VERSION_MINOR ${CMAKE_MATCH_2})
set(BRIMLOX_VERSION_PATCH ${CMAKE_MATCH_3})
set(BRIMLOX_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${BRIMLOX_VERSION_HEADER}")

# The copyright line of the version information is the licence's own.
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" BRIMLOX_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT BRIMLOX_COPYRIGHT)
    message(FATAL_ERROR "no copyright line in ${PROJECT_SOURCE_DIR}/LICENSE")
endif()
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")

set(BRIMLOX_PRODUCT_NAME "Brimlox TUN Service")
set(BRIMLOX_MANIFEST "${PROJECT_SOURCE_DIR}/cmake/brimlox.manifest")

# Gives an executable its VERSIONINFO resource and the application manifest.
function(brimlox_add_version_resource target description)
    set(BRIMLOX_RC_DESCRIPTION "${description}")
    set(BRIMLOX_RC_INTERNAL_NAME "${target}")
    set(BRIMLOX_RC_FILE_NAME "${target}.exe")
    set(rc_file "${CMAKE_BINARY_DIR}/resources/${target}.rc")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/version.rc.in" "${rc_file}" @ONLY)
    target_sources(${target} PRIVATE "${rc_file}")
    # The resource compiler does not report the manifest as a dependency.
    set_property(SOURCE "${rc_file}" TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS "${BRIMLOX_MANIFEST}")
endfunction()

brimlox_add_version_resource(brimlox-tun-service "${BRIMLOX_PRODUCT_NAME}")
brimlox_add_version_resource(brimlox-tun-client "${BRIMLOX_PRODUCT_NAME} client")

# The release stage: for each executable, its debug information split off
# into <name>.exe.debug and a stripped copy that names that file in its
# .gnu_debuglink section (debuggers and addr2line find it beside the
# executable); then SHA256SUMS over the stripped copies. The executables in
# the build tree keep their symbols for the tests.
set(BRIMLOX_RELEASE_STAGE "${CMAKE_BINARY_DIR}/release")
set(release_executables "")
set(debug_files "")
foreach(target brimlox-tun-service brimlox-tun-client)
    set(stripped "${BRIMLOX_RELEASE_STAGE}/${target}.exe")
    set(debug "${BRIMLOX_RELEASE_STAGE}/${target}.exe.debug")
    add_custom_command(OUTPUT "${stripped}" "${debug}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${BRIMLOX_RELEASE_STAGE}"
        COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "$<TARGET_FILE:${target}>" "${debug}"
        COMMAND "${CMAKE_OBJCOPY}" --strip-all "--add-gnu-debuglink=${debug}" "$<TARGET_FILE:${target}>" "${stripped}"
        DEPENDS ${target}
        COMMENT "Splitting the debug information off ${target}.exe"
        VERBATIM)
    list(APPEND release_executables "${stripped}")
    list(APPEND debug_files "${debug}")
endforeach()
set(checksums "${BRIMLOX_RELEASE_STAGE}/SHA256SUMS")
add_custom_command(OUTPUT "${checksums}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${checksums}" "-DFILES=${release_executables}"
            -P "${PROJECT_SOURCE_DIR}/cmake/write_sha256sums.cmake"
    DEPENDS ${release_executables} "${PROJECT_SOURCE_DIR}/cmake/write_sha256sums.cmake"
    COMMENT "Writing SHA256SUMS of the release executables"
    VERBATIM)
# Part of ALL: the package target builds ALL and nothing else before packing.
add_custom_target(release_stage ALL DEPENDS ${release_executables} ${debug_files} "${checksums}")

install(PROGRAMS ${release_executables} DESTINATION . COMPONENT release)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE" "${checksums}"
        DESTINATION . COMPONENT release)
install(FILES ${debug_files} DESTINATION . COMPONENT debug)

# One zip per component, the files at the zip's top level.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME brimlox-tun-service)
set(CPACK_PACKAGE_VERSION "${BRIMLOX_VERSION}")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL release debug)
set(CPACK_ARCHIVE_RELEASE_FILE_NAME "${CPACK_PACKAGE_NAME}-${BRIMLOX_VERSION}-${CPACK_SYSTEM_NAME}")
set(CPACK_ARCHIVE_DEBUG_FILE_NAME "${CPACK_PACKAGE_NAME}-${BRIMLOX_VERSION}-${CPACK_SYSTEM_NAME}-debug")
include(CPack)
