// The AI-CPU task thread of the NPU (ACL) back-end: it loads the AI-CPU
// driver library and keeps calling its task entry, one second per call,
// until the back-end stops. Started by the back-end's start, stopped and
// joined by its stop; a process that ends with the thread still running
// stops it on the way out.
#pragma once

// Starts the thread unless it runs already.
void ai_aicpu_task_start(void);
// Tells the thread to stop (for good: a later start does not run the task
// again) and joins it.
void ai_aicpu_task_stop(void);
