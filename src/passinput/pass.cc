/*
 * Builds a phrase in two layers: bytes are joined into whole UTF-8 characters, and a loop edits
 * the phrase one character at a time. Both take their input and output as callbacks, which
 * getPasswd binds to the real terminal.
 */
#include "pass.h"

#include <cstdio>
#include <vector>

#include "../utf8.h"

std::string readCharacter(const std::function<bool(unsigned char*)>& readByte, int* pushedBack) {
  unsigned char b;
  if (*pushedBack >= 0) {
    b = static_cast<unsigned char>(*pushedBack);
    *pushedBack = -1;
  } else if (!readByte(&b)) {
    return "";
  }
  std::string key(1, static_cast<char>(b));
  int len = utf8SequenceLength(b);
  for (int i = 1; i < len; ++i) {
    unsigned char c;
    // Input ending mid-character still yields the bytes read so far; the next call returns the
    // empty key.
    if (!readByte(&c)) break;
    // Continuation bytes are 10xxxxxx: after 0xC3, 0x41 gives 0x40, so 0xC3 is returned alone and
    // 0x41 starts the next key.
    if ((c & 0xC0) != 0x80) {
      *pushedBack = c;
      break;
    }
    key.push_back(static_cast<char>(c));
  }
  return key;
}

std::string readPhrase(bool masked, const KeySource& nextKey, const EchoSink& out,
                       const EchoSink& err) {
  const std::string_view mask = masked ? "*" : "";
  const std::string_view erase = masked ? "\b \b" : "";
  std::string phrase;
  std::vector<size_t> lengths;  // byte length of each character kept, so Backspace erases one
  for (;;) {
    std::string key = nextKey();
    if (key == "\x7f" || key == "\b") {
      if (!lengths.empty()) {
        // The lengths in `lengths` always sum to the phrase's size here, so this cannot underflow.
        phrase.resize(phrase.size() - lengths.back());
        lengths.pop_back();
        if (!erase.empty()) out(erase);
      }
    } else if (key.empty() || key == "\r" || key == "\n") {
      err("\n");
      return phrase;
    } else if (key == std::string_view("\0", 1)) {
      // ignored
    } else {
      phrase += key;
      if (phrase.size() > kMaxPhraseBytes) {
        err("\n");
        return phrase;
      }
      lengths.push_back(key.size());
      if (!mask.empty()) out(mask);
    }
  }
}

std::string getPasswd(bool masked) {
  auto write = [](std::FILE* f) {
    return [f](std::string_view s) {
      std::fwrite(s.data(), 1, s.size(), f);
      // A mask has no line break, so buffered output might not show it yet.
      std::fflush(f);
    };
  };
  KeyEntry entry;
  return readPhrase(masked, getch, write(stdout), write(stderr));
}

std::string GetPasswdMasked() { return getPasswd(true); }
