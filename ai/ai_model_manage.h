// Model management: the task protocol of the model-package command, its
// task table, worker and monitor threads.
#pragma once

// Start and stop the worker and monitor threads.
void model_manage_init(void);
void model_manage_deinit(void);
