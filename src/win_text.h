// Text conversion for the Windows API, which speaks UTF-16.
#pragma once

#include <windows.h>

#include <string>

// `utf8` as UTF-16.
std::wstring widen(const std::string& utf8);

// `wide` as UTF-8.
std::string narrow(const std::wstring& wide);

// The system's message for `code`, as UTF-8 without its trailing line break.
std::string winError(DWORD code);
