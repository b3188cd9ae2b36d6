// Makes a running program crash the way a bad memory access in one of its
// threads would, for the crash-log test under Wine (the Windows counterpart
// of sending SIGSEGV): starts a thread in it at address 0.
//   lumivex-crash-injector NAME.exe   (the one process of that name)
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: lumivex-crash-injector NAME.exe\n", stderr);
        return 2;
    }
    wchar_t name[MAX_PATH];
    MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, name, MAX_PATH);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD pid = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry))
        if (_wcsicmp(entry.szExeFile, name) == 0)
            pid = entry.th32ProcessID;
    CloseHandle(snapshot);
    if (pid == 0) {
        std::fprintf(stderr, "no process %s\n", argv[1]);
        return 1;
    }
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
    if (!process)
        return 1;
    HANDLE thread = CreateRemoteThread(process, nullptr, 0, nullptr, nullptr, 0, nullptr);
    if (!thread)
        return 1;
    CloseHandle(thread);
    CloseHandle(process);
    return 0;
}
