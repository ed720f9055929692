// Throughput of the base64 decoder on random content, with and without 76-character lines.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "base64.h"

namespace {

std::string encoded(size_t bytes, bool lines) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(1);
  std::string out;
  // Whole groups only, so the text never needs padding: 1 MiB gives 349525 groups, or 1398100
  // characters, and the odd byte is dropped.
  size_t groups = bytes / 3;
  out.reserve(groups * 4 + groups / 19 + 8);
  for (size_t g = 0; g < groups; ++g) {
    uint32_t v = rng() & 0xFFFFFF;
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
    // 19 groups of 4 make 76 characters, so each break falls between groups and costs the decoder
    // one slow-path byte before whole groups resume.
    if (lines && g % 19 == 18) out += '\n';
  }
  return out;
}

void decode(benchmark::State& state) {
  size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  std::string in = encoded(bytes, state.range(1) != 0);
  std::vector<uint8_t> out(Base64Decoder::maxDecodedSize(in.size()));
  for (auto _ : state) {
    // The decoder carries its offset and group state between calls, so each pass starts a new one.
    Base64Decoder d;
    size_t n = 0;
    Status s = d.update(in, out.data(), &n);
    if (!s.ok()) state.SkipWithError(s.text().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  // The rate counts encoded input, line feeds included, not decoded bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.SetLabel(state.range(1) ? "76-char lines" : "one line");
}

}  // namespace

BENCHMARK(decode)->ArgsProduct({{1, 64}, {0, 1}})->ArgNames({"MiB", "lines"});
