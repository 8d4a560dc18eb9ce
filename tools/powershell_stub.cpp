// Stand-in for PowerShell's event-log query. Appends its arguments (one per line, then "--")
// to $QBL_POWERSHELL_LOG, then prints $QBL_POWERSHELL_OUT (a file) as the query's output, or
// nothing; with $QBL_POWERSHELL_HANG it waits for that many seconds first.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

int main(int argc, char **argv) {
  if (const char *log = std::getenv("QBL_POWERSHELL_LOG")) {
    std::ofstream out(log, std::ios::app);
    for (int i = 1; i < argc; ++i)
      out << argv[i] << "\n";
    out << "--\n";
  }
  if (const char *hang = std::getenv("QBL_POWERSHELL_HANG"))
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hang)));
  if (const char *file = std::getenv("QBL_POWERSHELL_OUT")) {
    std::ifstream in(file, std::ios::binary);
    std::cout << in.rdbuf();
  }
  return 0;
}
