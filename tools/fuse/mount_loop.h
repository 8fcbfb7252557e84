#pragma once

#include "tools/fuse/fuse_callbacks.h"

// Mounts and serves the file system as fuse_main_real does, with libfuse's options (-s, -f,
// -d, -o ...) and its result, but with a fixed number of worker threads in place of libfuse's
// multi-threaded loop, which starts one more thread whenever a request finds none idle: with
// many readers its threads, and its memory, would grow without bound.
int RunMount(int argc, char* argv[], const struct fuse_operations& operations, void* user_data);
