/*
 * Maps the ithread calls onto POSIX. Caller storage is cast to pthread_t, pthread_mutex_t or
 * sem_t, and the static_asserts tie those types to the sizes the size functions report. Sleeps are
 * select() calls with no descriptors.
 */
#include "rtsp/ithread.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/select.h>

#include <cerrno>

static_assert(sizeof(pthread_t) == 8);
// Either mutex size fits the 48 bytes the size functions report.
static_assert(sizeof(pthread_mutex_t) == 40 || sizeof(pthread_mutex_t) == 48);
// Any sem_t up to 32 bytes fits the storage that ithread_get_sem_struct_size asks callers for.
static_assert(sizeof(sem_t) <= 32);

int ithread_get_handle_size(void) { return 8; }

int ithread_create(void* handle, ithread_func_t func, void* arg) {
    return pthread_create(static_cast<pthread_t*>(handle), nullptr, func, arg);
}

int ithread_join(void* handle, void** ret) { return pthread_join(*static_cast<pthread_t*>(handle), ret); }

void ithread_exit(void* ret) { pthread_exit(ret); }

int ithread_get_mutex_lock_size(void) { return 48; }
int ithread_get_mutex_struct_size(void) { return 48; }

int ithread_mutex_init(void* mutex) { return pthread_mutex_init(static_cast<pthread_mutex_t*>(mutex), nullptr); }
int ithread_mutex_destroy(void* mutex) { return pthread_mutex_destroy(static_cast<pthread_mutex_t*>(mutex)); }
int ithread_mutex_lock(void* mutex) { return pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex)); }
int ithread_mutex_unlock(void* mutex) { return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)); }

int ithread_yield(void) { return sched_yield(); }

static int sleep_us(unsigned long long us) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000ULL);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000ULL);
    // A signal ends the wait early with -1 (errno EINTR), and the rest of the interval is not
    // slept.
    return select(0, nullptr, nullptr, nullptr, &tv) < 0 ? -1 : 0;
}

// The product is unsigned long long, so 5000 s gives 5,000,000,000 us without wrapping 32 bits.
int ithread_sleep(unsigned int seconds) { return sleep_us(seconds * 1000000ULL); }
int ithread_msleep(unsigned int milliseconds) { return sleep_us(milliseconds * 1000ULL); }
int ithread_usleep(unsigned int microseconds) { return sleep_us(microseconds); }

int ithread_get_sem_struct_size(void) { return 32; }

// The sem_* calls return -1 and set errno, so this returns the error code as the pthread calls do.
static int sem_result(int r) { return r == 0 ? 0 : errno; }

int ithread_sem_init(void* sem, unsigned int value) { return sem_result(sem_init(static_cast<sem_t*>(sem), 0, value)); }
int ithread_sem_post(void* sem) { return sem_result(sem_post(static_cast<sem_t*>(sem))); }
int ithread_sem_wait(void* sem) {
    int r;
    // A signal that interrupts the wait restarts it; any other failure returns its errno.
    while ((r = sem_wait(static_cast<sem_t*>(sem))) != 0 && errno == EINTR) {
    }
    return sem_result(r);
}
int ithread_sem_destroy(void* sem) { return sem_result(sem_destroy(static_cast<sem_t*>(sem))); }

int ithread_set_affinity(void*, int) { return 0; }
