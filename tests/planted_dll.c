/* Test helper for the Windows build: a bcrypt.dll planted beside checksum.exe,
 * as a download could be. It must never be loaded; if it is, it leaves the
 * file "planted-dll-ran" in the current folder, and it exports none of
 * bcrypt's functions. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    HANDLE mark = CreateFileW(L"planted-dll-ran", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (mark != INVALID_HANDLE_VALUE) CloseHandle(mark);
  }
  return TRUE;
}
