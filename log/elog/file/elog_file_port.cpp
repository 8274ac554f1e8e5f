// The cross-process lock of the log file: System V semaphore 0x19910612.
// The first process creates it and marks it ready with one operation; a
// process that finds it already there waits (at most 10 x 10 ms) for that
// operation. The semaphore is never removed: it outlives the process.
#include <cerrno>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include "log/elog/file/elog_file.h"

namespace {

// -1 while there is no semaphore: writes then go without the cross-process
// guard. Only touched under the file lock of elog_file.cpp.
int sem_id = -1;
// Whether this process holds the semaphore now (a lock that failed is not
// followed by an unlock).
bool sem_held = false;

constexpr int kReadyPolls = 10;
constexpr useconds_t kReadyPollUs = 10 * 1000;

}  // namespace

void elog_file_port_init(void) {
    sem_id = -1;
    sem_held = false;
    int id = semget(ELOG_FILE_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        if (semctl(id, 0, SETVAL, 0) == -1) {
            return;
        }
        // Value 0 -> 1 and a non-zero last-operation time: the semaphore is ready.
        struct sembuf ready = {0, 1, 0};
        if (semop(id, &ready, 1) == 0) {
            sem_id = id;
        }
        return;
    }
    id = semget(ELOG_FILE_SEM_KEY, 1, 0666);
    if (id < 0) {
        return;
    }
    for (int i = 0; i < kReadyPolls; ++i) {
        struct semid_ds ds {};
        if (semctl(id, 0, IPC_STAT, &ds) == -1) {
            return;
        }
        if (ds.sem_otime != 0) {
            sem_id = id;
            return;
        }
        usleep(kReadyPollUs);
    }
}

void elog_file_port_lock(void) {
    if (sem_id == -1) {
        return;
    }
    struct sembuf op = {0, -1, SEM_UNDO};
    // A signal handler interrupts semop (it is never restarted); wait again,
    // or the write would go unguarded and the unlock would raise the count.
    int rc;
    do {
        rc = semop(sem_id, &op, 1);
    } while (rc == -1 && errno == EINTR);
    sem_held = (rc == 0);
}

void elog_file_port_unlock(void) {
    if (sem_id == -1 || !sem_held) {
        return;
    }
    struct sembuf op = {0, 1, SEM_UNDO};
    semop(sem_id, &op, 1);
    sem_held = false;
}

void elog_file_port_deinit(void) {
    sem_id = -1;
    sem_held = false;
}
