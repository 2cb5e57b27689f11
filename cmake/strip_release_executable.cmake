# cmake -DOBJCOPY=<objcopy> -DEPOCH_FILE=<file> -DINPUT=<exe> -DSTRIPPED=<exe> -DDEBUG=<exe.debug> -P strip_release_executable.cmake
#
# Splits an executable's debug information off into DEBUG and writes a
# stripped copy that names DEBUG (its file name and checksum) in its
# .gnu_debuglink section. objcopy stamps each PE header it writes with the
# time in SOURCE_DATE_EPOCH, and with the clock's time when that is unset,
# so both runs get the release's time from EPOCH_FILE.
include("${CMAKE_CURRENT_LIST_DIR}/read_release_epoch.cmake")
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
get_filename_component(stage "${STRIPPED}" DIRECTORY)
file(MAKE_DIRECTORY "${stage}")
execute_process(COMMAND "${OBJCOPY}" --only-keep-debug "${INPUT}" "${DEBUG}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${OBJCOPY}" --strip-all "--add-gnu-debuglink=${DEBUG}" "${INPUT}" "${STRIPPED}"
                COMMAND_ERROR_IS_FATAL ANY)
