// Thin wrappers over POSIX threads, mutexes, semaphores and timed sleeps.
//
// Handles, mutexes and semaphores live in caller-provided storage of the
// sizes the *_size functions give; each call returns the POSIX result
// (0 on success).
#pragma once

typedef void* (*ithread_func_t)(void* arg);

// Bytes of a thread handle (8).
int ithread_get_handle_size(void);
int ithread_create(void* handle, ithread_func_t func, void* arg);
int ithread_join(void* handle, void** ret);
void ithread_exit(void* ret);

// Bytes of a mutex (48 each).
int ithread_get_mutex_lock_size(void);
int ithread_get_mutex_struct_size(void);
int ithread_mutex_init(void* mutex);
int ithread_mutex_destroy(void* mutex);
int ithread_mutex_lock(void* mutex);
int ithread_mutex_unlock(void* mutex);

int ithread_yield(void);
// Sleeps as a select() with no descriptors; 0, or -1 when interrupted.
int ithread_sleep(unsigned int seconds);
int ithread_msleep(unsigned int milliseconds);
int ithread_usleep(unsigned int microseconds);

// Bytes of a semaphore (32).
int ithread_get_sem_struct_size(void);
int ithread_sem_init(void* sem, unsigned int value);
int ithread_sem_post(void* sem);
int ithread_sem_wait(void* sem);
int ithread_sem_destroy(void* sem);

// Does nothing; 0.
int ithread_set_affinity(void* handle, int cpu);
