// Process-wide platform set-up.
#pragma once

// Prepares the console and the process for the run (UTF-8 output on Windows; elsewhere the limit
// on open files and the heap's use of the system's memory).
void initProcess();
