/* Runs a Windows program under Wine and exits with the exit code that the program gave:
 *   wine winerun.exe PROGRAM [ARGS...]
 * The test set-up only, for a fault of Wine's own: a process that loaded Wine's ALSA MIDI
 * driver crashes in that driver's thread after the program has exited, so that the exit status
 * seen from Linux is the crash's. Wine keeps the program's own exit code for its parent, which
 * this is. A program that Windows would call crashed (an exception) still exits with that
 * exception's code. A PROGRAM given as a Linux path names it on Wine's drive Z:. */
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

int main(void)
{
    const wchar_t* line = GetCommandLineW();
    /* Past this program's own name, quoted or not. */
    if (*line == L'"') {
        const wchar_t* end = wcschr(line + 1, L'"');
        line = end ? end + 1 : line + wcslen(line);
    } else {
        while (*line && *line != L' ' && *line != L'\t')
            ++line;
    }
    while (*line == L' ' || *line == L'\t')
        ++line;
    if (!*line) {
        fprintf(stderr, "usage: winerun PROGRAM [ARGS...]\n");
        return 2;
    }
    static wchar_t command[32768];
    const int quoted = line[0] == L'"';
    const int linux_path = line[quoted] == L'/';
    if (swprintf(command, sizeof command / sizeof *command, L"%ls%ls",
                 linux_path ? (quoted ? L"\"Z:" : L"Z:") : L"", line + (linux_path && quoted)) < 0) {
        fprintf(stderr, "winerun: the command line is too long\n");
        return 2;
    }
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessW(NULL, command, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
        fprintf(stderr, "winerun: cannot start %ls (error %lu)\n", command, GetLastError());
        return 2;
    }
    DWORD code = 1;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.hProcess, &code))
        code = 1;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return (int)code;
}
