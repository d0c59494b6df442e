// How the thread feeding a child's standard input writes (process_win32.cpp),
// as tests reach it.
#pragma once

#include <windows.h>

namespace kv::platform::win32 {

using PipeWrite = BOOL (*)(HANDLE pipe, const void* data, DWORD size, DWORD* written);

// Tests only: feeding threads write with `write` instead of WriteFile
// (nullptr: WriteFile again). A `write` that ends its thread shows what Wine
// does to a thread whose request to it fails half-way.
void replace_child_input_write_for_tests(PipeWrite write);

// Tests only: a feeding thread calls `hook`, with its lock held, each time it
// finds nothing to do and is about to wait for the next piece or the end of
// the input (nullptr: nothing is called). A hook that lingers holds the
// thread on its way into that wait.
using FeederWaitHook = void (*)();
void replace_feeder_wait_hook_for_tests(FeederWaitHook hook);

}  // namespace kv::platform::win32
