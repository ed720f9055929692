// Writes plain files of given names and sizes into the working folder (create, write, close;
// no temporaries, no syncs): the write limit of a run. Reads "name<TAB>size" lines from stdin.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

int main() {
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
  auto start = std::chrono::steady_clock::now();
  for (const auto& [n, sz] : files) {
    int fd = open(n.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0777);
    if (fd < 0) {
      std::perror(n.c_str());
      return 1;
    }
    for (size_t left = sz; left > 0;) {
      size_t chunk = std::min(left, data.size());
      ssize_t w = write(fd, data.data(), chunk);
      if (w <= 0) {
        std::perror("write");
        return 1;
      }
      left -= static_cast<size_t>(w);
    }
    close(fd);
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu files, %.3f s\n", files.size(), s);
  return 0;
}
