# Included by the release scripts run with -P: sets `epoch` to the release's
# time, in seconds, from the file EPOCH_FILE that the build writes from
# SOURCE_DATE_EPOCH, and fails when the file holds no such time.
file(STRINGS "${EPOCH_FILE}" epoch LIMIT_COUNT 1)
if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${EPOCH_FILE} holds no time in seconds")
endif()
