/*
 * Maps the build-time BRIMLOX_TEST_CORE_EXE to a Windows path on each call.
 */
#include "common/test_core_path_win.h"

#include "support/win_test_files.h"

namespace brimlox::bench {

std::string testCorePath() { return testsupport::windowsPathOfBuildFile(BRIMLOX_TEST_CORE_EXE); }

}  // namespace brimlox::bench
