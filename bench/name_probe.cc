// The file system's own limits of a rerun and of --verify, on the names of a manifest in the
// working folder, on THREADS threads at once (each takes the next name):
//   name_probe lookup THREADS  fstatat of every name, as a rerun asks whether each exists
//   name_probe read THREADS    open, read whole and close every file, as --verify compares them
// Reads "name<TAB>size" lines from stdin; exits 1 when a name is missing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  if ((mode != "lookup" && mode != "read") || threads < 1) {
    std::fprintf(stderr, "usage: name_probe lookup|read THREADS < manifest\n");
    return 64;
  }
  std::vector<std::string> names;
  std::string name;
  size_t size;
  while (std::cin >> name >> size) names.push_back(name);
  int dir = open(".", O_RDONLY | O_DIRECTORY);
  std::atomic<size_t> next{0}, missing{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<char> buf(1 << 20);
      for (size_t i; (i = next++) < names.size();) {
        if (mode == "lookup") {
          struct stat st;
          if (fstatat(dir, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) ++missing;
          continue;
        }
        int fd = openat(dir, names[i].c_str(), O_RDONLY | O_NOFOLLOW);
        if (fd < 0) {
          ++missing;
          continue;
        }
        while (read(fd, buf.data(), buf.size()) > 0) {
        }
        close(fd);
      }
    });
  }
  for (std::thread& t : pool) t.join();
  if (missing > 0) std::fprintf(stderr, "%zu names missing\n", missing.load());
  return missing > 0 ? 1 : 0;
}
