// The job object that children launched with end_with_parent join.
#pragma once

#include <windows.h>

namespace kv::platform::win32 {

// Tests only: launches use `job` instead of the program's own kill-on-close
// job (nullptr: the own one again). A handle that is not a job makes every
// assignment fail, as a refusing parent job does.
void replace_launch_job_for_tests(HANDLE job);

}  // namespace kv::platform::win32
