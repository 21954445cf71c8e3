'use strict';
// Preloaded into an emulated Node: children started from process.execPath
// go through the wrapper script named by VOLKNOB_EXEC_PATH, which starts
// this same Node under the emulator.
if (process.env.VOLKNOB_EXEC_PATH) process.execPath = process.env.VOLKNOB_EXEC_PATH;
