#pragma once
// The built program with a folder of its home on a small disk of its own (a tmpfs in a user
// namespace), so a test can fill that disk and see what the program says of a full one.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/tests/program.h"
#include "support/process.h"
#include "support/tests/test_home.h"

namespace qbl::smalldisk {

// Whether this machine lets a test mount a small disk of its own.
inline bool can_mount_a_disk(const std::filesystem::path &at) {
  return process::run({.argv = {"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                                "mount -t tmpfs -o size=1m tmpfs \"$0\"", at.string()},
                       .output = process::Output::Discard,
                       .timeout = 30})
             .returncode == 0;
}

// The program on home with its folder `sub` ("" for home itself) on a disk of 2 MB of its own,
// which starts with the files of home/stage when there is one; its port once it serves (0 when
// it ended first), and its own view of that folder.
struct OnSmallDisk {
  process::Child program;
  int port = 0;
  std::filesystem::path folder;
};
inline OnSmallDisk start_on_small_disk(const std::filesystem::path &home, const std::string &sub) {
  namespace fs = std::filesystem;
  const fs::path out = home / "stdout.txt";
  OnSmallDisk run{
      process::Child(
          {.argv = {"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                    "mount -t tmpfs -o size=2m tmpfs \"$0/$2\" && { [ ! -d \"$0/stage\" ] || cp "
                    "\"$0\"/stage/* \"$0/$2/\"; } && exec \"$1\"",
                    home.string(), testprogram::EXE, sub},
           .env = {{"QBL_HOME", home.string()}},
           .output = process::Output::File,
           .output_file = out.string()}),
      0,
      {}};
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       !run.port && std::chrono::steady_clock::now() < give_up && !run.program.poll();) {
    const std::string text = testing_support::slurp(out);
    const std::string mark = "Quorbel: http://127.0.0.1:";
    if (auto at = text.find(mark); at != std::string::npos && text.find('\n', at) != text.npos)
      run.port = std::stoi(text.substr(at + mark.size()));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // and the documents of the folder open behind the ready line; the log is read as the program
  // sees it, which may be on its own disk
  const fs::path seen = fs::path("/proc") / std::to_string(run.program.pid()) / "root";
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       run.port && std::chrono::steady_clock::now() < give_up &&
       testprogram::read_log(seen / home.relative_path())
               .find(testprogram::Program::DOCUMENTS_OPEN) == std::string::npos;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  run.folder = seen / (home / sub).relative_path();
  return run;
}

// Fills the disk that holds folder up to `left` bytes, with a file named filler.
inline void fill(const std::filesystem::path &folder, long long left) {
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(folder.c_str(), &vfs), 0);
  const auto room = static_cast<long long>(vfs.f_bavail) * static_cast<long long>(vfs.f_bsize);
  std::ofstream(folder / "filler", std::ios::binary) << std::string(room - left, '\0');
}

} // namespace qbl::smalldisk
