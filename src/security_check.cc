/*
 * Holds the run at a question until the operator types the mirror image of a phrase kept in the
 * environment. A return is the go-ahead; every other outcome ends the process here, so a caller
 * needs no result to test.
 */
#include "security_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "fatal.h"
#include "passinput/pass.h"
#include "settings.h"
#include "utf8.h"

std::string Reverse(std::string_view text) {
  std::vector<char32_t> cps = decodeUtf8(text);
  std::reverse(cps.begin(), cps.end());
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : cps) appendUtf8(cp, &out);
  return out;
}

void securityCheck() {
  std::optional<std::string> reversed = processEnv(kReversedPassPhraseVar);
  if (!reversed) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "export-attachment: %s is not set: it must hold the pass phrase reversed\n",
                 kReversedPassPhraseVar);
    std::exit(kExitNotConfirmed);
  }
  if (reversed->size() > kMaxPhraseBytes) {
    // Earlier output goes out first, so that it stands before the message when both streams share
    // a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "export-attachment: %s is longer than a pass phrase can be (%zu bytes)\n",
                 kReversedPassPhraseVar, kMaxPhraseBytes);
    std::exit(kExitNotConfirmed);
  }
  std::string typed;
  {
    // From before the question shows: a key typed as soon as it is seen is read, not echoed.
    KeyEntry entry;
    std::fputs("Estrazione attachment. Sei sicuro?\n", stdout);
    std::fflush(stdout);
    typed = GetPasswdMasked();
  }
  // Reversed by code point, not by byte: "èba" becomes "abè" with the two bytes of "è" still in
  // order.
  std::string expected = Reverse(*reversed);
  if (typed.size() == expected.size() && typed == expected) return;
  std::fflush(stdout);
  std::exit(kExitNotConfirmed);
}
