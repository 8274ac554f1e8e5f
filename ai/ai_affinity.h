// CPU pinning of the AI engine's threads, within the CPUs the process may
// use (taskset, a cgroup's CPU set): the post-processing worker asks for
// CPUs 0 and 1, the plate thread for CPUs 2 and 3.
#pragma once

#include <initializer_list>

// Pins the calling thread to those of the named CPUs that its CPU set (the
// one it was started with, the process's) holds; when it holds none of them
// the thread keeps that whole set. Either departure from the named CPUs is
// logged once per process for each named set. A refused pinning logs
// "pthread_setaffinity_np:%s" (ERROR) and is otherwise ignored. Returns 0
// when the thread is pinned (or keeps its set), else the error number.
int ai_pin_thread(std::initializer_list<int> cpus);
