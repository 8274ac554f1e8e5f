// System V message queue wrappers. Every size argument is the whole record,
// its leading long message type included; the system gets size - sizeof(long)
// body bytes.
#pragma once

// Opens the queue with this key, creating it (permissions 0666) when it does
// not exist yet. A negative result means no queue.
int IpcMsgInit(int key);
// Puts one record on the queue; flags as for msgsnd (0 blocks while the queue
// is full, IPC_NOWAIT fails at once). Result of msgsnd.
int IpcMsgSend(int qid, void* msg, int size, int flags = 0);
// Takes one record of the given type (blocking). Body bytes received, or -1.
int IpcMsgRecv(int qid, long type, void* msg, int size);
// Sends the record, then waits for a record of the given type into the same
// buffer. Body bytes received, or -1.
int IpcMsgSendRecv(int qid, long type, void* msg, int size);
// Removes the queue. 0.
int IpcMsgKill(int qid);
