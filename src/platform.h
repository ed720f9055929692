// Process-wide platform set-up.
#pragma once

// Prepares the console and the process for the run (UTF-8 output on Windows; nothing elsewhere).
void initProcess();
