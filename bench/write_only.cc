// The write limit of a run: creates files of given names and sizes in the working folder the way
// the export publishes them, on THREADS threads at once: an unnamed temporary (O_TMPFILE), the
// data, linkat under the final name, close; one syncfs at the end. No decoding, no batches.
// Reads "name<TAB>size" lines from stdin. Usage: write_only [THREADS]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  if (threads < 1) threads = 1;
  std::vector<std::pair<std::string, size_t>> files;
  std::string name;
  size_t size;
  size_t largest = 0;
  while (std::cin >> name >> size) {
    files.emplace_back(name, size);
    largest = std::max(largest, size);
  }
  std::vector<char> data(std::min<size_t>(largest, 1u << 20) + 1);
  std::mt19937 rng(1);
  for (char& c : data) c = static_cast<char>(rng());
  int dir = open(".", O_RDONLY | O_DIRECTORY);
  std::atomic<bool> failed{false};
  std::atomic<size_t> next{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < files.size() && !failed;) {
        const auto& [n, sz] = files[i];
        int fd = openat(dir, ".", O_TMPFILE | O_WRONLY, 0777);
        if (fd < 0) {
          std::perror("O_TMPFILE");
          failed = true;
          return;
        }
        for (size_t left = sz; left > 0;) {
          ssize_t w = write(fd, data.data(), std::min(left, data.size()));
          if (w <= 0) {
            std::perror("write");
            failed = true;
            return;
          }
          left -= static_cast<size_t>(w);
        }
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        if (linkat(AT_FDCWD, proc, dir, n.c_str(), AT_SYMLINK_FOLLOW) != 0) {
          std::perror("linkat");
          failed = true;
        }
        close(fd);
      }
    });
  }
  for (std::thread& t : pool) t.join();
  syncfs(dir);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu files, %d threads, %.3f s\n", files.size(), threads, s);
  return failed ? 1 : 0;
}
