// Reading a pass phrase key by key, showing a mask instead of the keys.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Waits for one key and returns it as the UTF-8 form of one character, with the console or
// terminal left in the mode it had. Empty when no key can be read (end of input, an error),
// which ends the entry as Enter does. Standard input that is no console is read byte by byte.
std::string getch();

// For the whole entry of a phrase. A terminal that echoes each key as it arrives (POSIX) stays in
// key-read mode (no echo, no line input) from the first key to the last, so that a key typed
// while the one before is being shown is never echoed; it is put back as it was when the entry
// ends, or on a signal. A console that echoes a key only as it is read (Windows) is left alone,
// and getch() sets its mode key by key. Entries may nest: the outermost one holds the mode. On
// the main thread only.
class KeyEntry {
 public:
  KeyEntry();
  ~KeyEntry();
  KeyEntry(const KeyEntry&) = delete;
  KeyEntry& operator=(const KeyEntry&) = delete;
};

// One character from a byte source that returns false when it has no more: the lead byte and
// the continuation bytes its UTF-8 form promises. A byte that breaks the sequence is kept in
// `*pushedBack` (-1 when none) and starts the next character. Empty when the source is done.
std::string readCharacter(const std::function<bool(unsigned char*)>& readByte, int* pushedBack);

// The console mode under which one key is read: `mode` with line input (2) and echo (4) off and
// every other flag, Ctrl+C handling among them, as it was. Clearing, not toggling, keeps echo off
// on a console whose echo was already off.
inline constexpr uint32_t keyReadMode(uint32_t mode) { return mode & ~uint32_t{6}; }

using KeySource = std::function<std::string()>;
using EchoSink = std::function<void(std::string_view)>;

// The longest pass phrase, in bytes. A longer entry (a file piped in by mistake, a key held
// down) is no phrase: it ends as soon as it is longer, unread to its end.
inline constexpr size_t kMaxPhraseBytes = 4096;

// The reading loop: takes keys from `nextKey` until Enter (CR or LF), an empty key, or a phrase
// longer than kMaxPhraseBytes, which is returned as typed so far and can match nothing. Backspace
// (8 or 127) erases the last whole character and writes the erase text "\b \b" to `out`; key 0 is
// ignored; any other key is kept and shows one mask "*" on `out`. In unmasked form nothing is
// echoed. The line break that ends the entry goes to `err`. Returns the typed phrase.
std::string readPhrase(bool masked, const KeySource& nextKey, const EchoSink& out,
                       const EchoSink& err);

// readPhrase with getch, standard output and standard error, within a KeyEntry.
std::string getPasswd(bool masked);

// getPasswd in masked form.
std::string GetPasswdMasked();
