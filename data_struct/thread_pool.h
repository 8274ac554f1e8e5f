// The process-wide worker pool: queued tasks start in the order they were
// queued, each on the next free worker, and run once. The pool keeps no
// result. It is started once at start-up and destroyed at shut-down; destroy
// lets every running task finish and abandons the tasks still queued.
#pragma once

// A task: a function of one untyped pointer; its result is ignored.
typedef void* (*thread_pool_func_t)(void* argument);

// Starts count workers and returns how many were started (a worker that
// cannot be started is logged and left out). Returns -1 when the pool is
// already running or count is negative.
int thread_pool_init(int count);

// Queues a task. Returns 0, or -1 when the pool is not running (never
// started, or destroy has begun) or the task cannot be allocated.
int thread_pool_add_task(thread_pool_func_t function, void* argument);

// Stops the pool: waits for the running tasks, joins every worker and frees
// the tasks that never ran. Does nothing when the pool is not running.
void thread_pool_destroy(void);

// 1 from the end of thread_pool_init until thread_pool_destroy begins, else 0.
int get_thread_pool_running_flag(void);
