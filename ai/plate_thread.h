// The plate thread.
#pragma once

// The plate thread: reads the crops of the plate image queue while the AI
// runs. Started by the AI main thread when plate recognition is enabled.
void thread_plate_process_func(void);
