// Stands in for the snip process in tests. Environment (inherited from the program, which adds
// none): SNIP_STUB_CODE the exit code (default 0); SNIP_STUB_LOG a file that gets one line per
// start, "<arguments> | <working directory>"; SNIP_STUB_HOLD a FIFO to read one byte from
// before exiting, so a test holds the process until it writes that byte.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char **argv) {
  std::string line;
  for (int i = 1; i < argc; ++i)
    line += (i > 1 ? " " : "") + std::string(argv[i]);
  if (const char *log = std::getenv("SNIP_STUB_LOG"); log && *log)
    std::ofstream(log, std::ios::app)
        << line << " | " << std::filesystem::current_path().string() << "\n";
  if (const char *hold = std::getenv("SNIP_STUB_HOLD"); hold && *hold) {
    int fd = ::open(hold, O_RDONLY);
    char c;
    if (fd >= 0 && ::read(fd, &c, 1) < 0)
      return 97;
  }
  const char *code = std::getenv("SNIP_STUB_CODE");
  return code && *code ? std::atoi(code) : 0;
}
