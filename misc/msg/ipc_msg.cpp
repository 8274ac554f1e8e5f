/*
 * Thin System V message queue wrappers that turn the caller's whole-record size into the body size
 * msgsnd and msgrcv expect.
 */
#include "misc/msg/ipc_msg.h"

#include <sys/ipc.h>
#include <sys/msg.h>

namespace {
// The body size handed to the system: the record minus its message type.
size_t body_size(int size) {
    // Sizes of sizeof(long) or less give 0; with an 8-byte long, a 40-byte record sends 32 body
    // bytes.
    return size > static_cast<int>(sizeof(long)) ? static_cast<size_t>(size) - sizeof(long) : 0;
}
}  // namespace

int IpcMsgInit(int key) {
    int qid = msgget(static_cast<key_t>(key), 0);
    // Creates the queue only when opening an existing one fails.
    if (qid < 0) qid = msgget(static_cast<key_t>(key), IPC_CREAT | 0666);
    return qid;
}

int IpcMsgSend(int qid, void* msg, int size, int flags) { return msgsnd(qid, msg, body_size(size), flags); }

int IpcMsgRecv(int qid, long type, void* msg, int size) {
    return static_cast<int>(msgrcv(qid, msg, body_size(size), type, 0));
}

int IpcMsgSendRecv(int qid, long type, void* msg, int size) {
    // A failed send skips the wait, leaving the buffer untouched.
    if (IpcMsgSend(qid, msg, size) < 0) return -1;
    return IpcMsgRecv(qid, type, msg, size);
}

int IpcMsgKill(int qid) {
    msgctl(qid, IPC_RMID, nullptr);
    return 0;
}
