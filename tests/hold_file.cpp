// Test helper for the Windows build, for the end-to-end tests.
//   hold_file PATH: opens the file with no sharing, prints "held", and keeps
//     it so until its standard input closes: what checksum does with a file
//     another program holds exclusively.
//   hold_file --pipe NAME DATA: serves the named pipe \\.\pipe\NAME, prints
//     "serving", and once a client has connected and standard input closes,
//     sends it DATA and ends: an input that keeps a run waiting for as long
//     as a test wants.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void awaitInputClosed() {
  while (std::getchar() != EOF) {
  }
}

int hold(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  std::puts("held");
  std::fflush(stdout);
  awaitInputClosed();
  CloseHandle(h);
  return 0;
}

int serve(const char* name, const char* data) {
  const std::string path = std::string("\\\\.\\pipe\\") + name;
  HANDLE pipe = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                 4096, 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  std::puts("serving");
  std::fflush(stdout);
  if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
  awaitInputClosed();
  DWORD written = 0;
  const bool ok = WriteFile(pipe, data, static_cast<DWORD>(std::strlen(data)), &written, nullptr) &&
                  FlushFileBuffers(pipe);
  CloseHandle(pipe);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) return hold(argv[1]);
  if (argc == 4 && std::strcmp(argv[1], "--pipe") == 0) return serve(argv[2], argv[3]);
  return 2;
}
