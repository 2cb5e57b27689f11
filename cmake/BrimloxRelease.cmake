# What an administrator downloads: the two executables with version
# information and a manifest, stripped, in brimlox-tun-service-<version>-win64.zip
# with the README and the guides of docs/, the licence, their checksums and
# BUILDINFO; their debug
# information in ...-win64-debug.zip, so that a crash address from a released
# executable can still be resolved. `cmake --build --preset windows --target
# package` makes both zips in the build tree. The same commit gives the same
# bytes wherever and whenever it is built: no path of the build machine
# reaches the executables (BrimloxTargets.cmake), every stamp takes the
# commit's time, and the zips are written in a fixed way.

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

# The release stage: what a release is built from (its time and commit, in
# BUILDINFO with the toolchain's package versions); for each executable, its
# debug information split off into <name>.exe.debug and a stripped copy that
# names that file in its .gnu_debuglink section (debuggers and addr2line find
# it beside the executable), both stamped with the release's time; then
# SHA256SUMS over the stripped copies. The executables in the build tree keep
# their symbols for the tests.
set(BRIMLOX_RELEASE_STAGE "${CMAKE_BINARY_DIR}/release")
set(release_epoch "${CMAKE_BINARY_DIR}/release-source/SOURCE_DATE_EPOCH")
set(buildinfo "${BRIMLOX_RELEASE_STAGE}/BUILDINFO")
# Runs on every build and rewrites its files only when their text changes.
add_custom_target(release_source
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" "-DVERSION=${BRIMLOX_VERSION}"
            "-DEPOCH_FILE=${release_epoch}" "-DBUILDINFO=${buildinfo}"
            -P "${PROJECT_SOURCE_DIR}/cmake/release_source.cmake"
    BYPRODUCTS "${release_epoch}" "${buildinfo}"
    COMMENT "Naming the commit and the time the release is built from"
    VERBATIM)

set(release_executables "")
set(debug_files "")
foreach(target brimlox-tun-service brimlox-tun-client)
    set(stripped "${BRIMLOX_RELEASE_STAGE}/${target}.exe")
    set(debug "${BRIMLOX_RELEASE_STAGE}/${target}.exe.debug")
    add_custom_command(OUTPUT "${stripped}" "${debug}"
        COMMAND "${CMAKE_COMMAND}" "-DOBJCOPY=${CMAKE_OBJCOPY}" "-DEPOCH_FILE=${release_epoch}"
                "-DINPUT=$<TARGET_FILE:${target}>" "-DSTRIPPED=${stripped}" "-DDEBUG=${debug}"
                -P "${PROJECT_SOURCE_DIR}/cmake/strip_release_executable.cmake"
        DEPENDS ${target} "${release_epoch}" "${PROJECT_SOURCE_DIR}/cmake/strip_release_executable.cmake"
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
add_custom_target(release_stage ALL DEPENDS ${release_executables} ${debug_files} "${checksums}")
add_dependencies(release_stage release_source)

# The two zips, brimlox-tun-service-<version>-win64.zip and
# ...-win64-debug.zip, in the build tree. The package target builds the
# release stage and nothing else (no tests), so that a rebuild that only
# checks a release compiles only what ships.
set(BRIMLOX_PACKAGE_NAME "brimlox-tun-service-${BRIMLOX_VERSION}-win64")
# CMake reserves the name "package" in a build tree that holds CPack's
# configuration, which trees configured when CPack wrote the zips still do.
file(REMOVE "${CMAKE_BINARY_DIR}/CPackConfig.cmake" "${CMAKE_BINARY_DIR}/CPackSourceConfig.cmake")
add_custom_target(package
    COMMAND "${CMAKE_COMMAND}" "-DSTAGE=${BRIMLOX_RELEASE_STAGE}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
            "-DEPOCH_FILE=${release_epoch}" "-DWORK=${CMAKE_BINARY_DIR}/package-stage"
            "-DRELEASE_ZIP=${CMAKE_BINARY_DIR}/${BRIMLOX_PACKAGE_NAME}.zip"
            "-DDEBUG_ZIP=${CMAKE_BINARY_DIR}/${BRIMLOX_PACKAGE_NAME}-debug.zip"
            -P "${PROJECT_SOURCE_DIR}/cmake/write_release_zips.cmake"
    COMMENT "Writing the release zips"
    VERBATIM)
add_dependencies(package release_stage)
