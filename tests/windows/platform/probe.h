#pragma once

// What the Windows platform layer's tests share: the helper program (tests/windows/probe) beside the
// test program, reading a child's output, and watching processes by id.
//
// Thread-safety: none needed; each test uses its own values.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/io.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace windows_test {

inline std::filesystem::path probe() {
  return platform::currentProgram().value_or("").parent_path() / "tessaryn-windows-probe.exe";
}

inline platform::ProcessSpec probeSpec(std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = probe();
  spec.args = std::move(args);
  return spec;
}

// Everything up to the first line end (or the end of the output).
inline std::string readLine(platform::NativeHandle fd) {
  std::string line;
  char c;
  while (platform::readSome(fd, std::span<char>(&c, 1)).value_or(0) == 1 && c != '\n') line += c;
  return line;
}

// Everything until the end of the output.
inline std::string readAll(platform::NativeHandle fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = platform::readSome(fd, buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Whether the process with this id has ended (or never existed), waiting up to `within`.
inline bool processGone(DWORD pid, std::chrono::milliseconds within) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  bool gone = WaitForSingleObject(h, static_cast<DWORD>(within.count())) == WAIT_OBJECT_0;
  CloseHandle(h);
  return gone;
}

// Ends a process that a failing test left behind.
inline void killLeftover(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (h == nullptr) return;
  TerminateProcess(h, 1);
  CloseHandle(h);
}

}  // namespace windows_test
