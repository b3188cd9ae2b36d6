// Stands in for netsh.exe while the installer is tested under Wine, whose own
// netsh knows no firewall: appends its command line, UTF-8, one line per
// call, to the file that LUMIVEX_NETSH_LOG names, and reports success.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int main() {
    const wchar_t* log = _wgetenv(L"LUMIVEX_NETSH_LOG");
    if (!log || !*log)
        return 1;
    std::wstring line = GetCommandLineW();
    line += L"\n";
    int size = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr,
                                   0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), utf8.data(), size,
                        nullptr, nullptr);
    FILE* out = _wfopen(log, L"ab");
    if (!out)
        return 1;
    std::fwrite(utf8.data(), 1, utf8.size(), out);
    std::fclose(out);
    return 0;
}
