// A stand-in for adb in tests. It appends each call (arguments joined by blanks) to the file
// named by QBL_ADB_STUB_CALLS and answers from the script folder named by QBL_ADB_STUB_DIR:
//   devices.out / devices.code   output and exit code of "devices -l"
//   <cmd>.hang                   this command never returns (cmd: devices, reverse, remove,
//                                start-server, kill-server)
//   <cmd>.code                   exit code of the command (default 0)
//   reverse.fail / remove.fail   lines "serial message": fail for that serial with the message
// "emit OUT ERR CODE" prints OUT and ERR (with \n, \t and \xHH escapes) and exits with CODE.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string dir() {
  const char *d = std::getenv("QBL_ADB_STUB_DIR");
  return d ? d : "";
}

bool exists(const std::string &name) {
  return !dir().empty() && std::ifstream(dir() + "/" + name).good();
}

std::string slurp(const std::string &name) {
  std::ifstream in(dir() + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int code_of(const std::string &cmd) {
  return exists(cmd + ".code") ? std::atoi(slurp(cmd + ".code").c_str()) : 0;
}

std::string unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'n')
      out += '\n';
    else if (c == 't')
      out += '\t';
    else if (c == 'r')
      out += '\r';
    else if (c == 'x' && i + 2 < s.size() + 1) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else
      out += c;
  }
  return out;
}

[[noreturn]] void hang() {
  std::this_thread::sleep_for(std::chrono::seconds(120));
  std::exit(0);
}

// Fails the command for a serial listed in <cmd>.fail.
int device_command(const std::string &cmd, const std::string &serial) {
  if (exists(cmd + ".hang"))
    hang();
  std::istringstream lines(exists(cmd + ".fail") ? slurp(cmd + ".fail") : "");
  std::string line;
  while (std::getline(lines, line)) {
    const auto gap = line.find(' ');
    if (line.substr(0, gap) != serial)
      continue;
    std::cerr << (gap == std::string::npos ? "error" : line.substr(gap + 1)) << "\n";
    return 1;
  }
  return code_of(cmd);
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char *calls = std::getenv("QBL_ADB_STUB_CALLS")) {
    std::ofstream log(calls, std::ios::app);
    for (size_t i = 0; i < args.size(); ++i)
      log << (i ? " " : "") << args[i];
    log << "\n";
  }
  if (args.empty())
    return 1;
  if (args[0] == "emit" && args.size() == 4) {
    std::cout << unescape(args[1]);
    std::cerr << unescape(args[2]);
    return std::atoi(args[3].c_str());
  }
  if (args[0] == "devices") {
    if (exists("devices.hang"))
      hang();
    std::cout << (exists("devices.out") ? slurp("devices.out") : "List of devices attached\n\n");
    return code_of("devices");
  }
  if (args[0] == "start-server" || args[0] == "kill-server") {
    if (exists(args[0] + ".hang"))
      hang();
    return code_of(args[0]);
  }
  if (args[0] == "-s" && args.size() >= 4 && args[2] == "reverse") {
    const bool remove = args.size() >= 5 && args[3] == "--remove";
    return device_command(remove ? "remove" : "reverse", args[1]);
  }
  std::cerr << "adb: unknown command " << args[0] << "\n";
  return 1;
}
