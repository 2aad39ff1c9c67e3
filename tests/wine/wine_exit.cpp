// Linked into the Windows tests by the test set-up under Wine (TQ3_WINE_EXIT_WORKAROUND, with
// -Wl,--wrap=main), for a fault of Wine's own that docs/winmm-differences.md describes: when a
// process that loaded Wine's ALSA MIDI driver exits, the driver's shutdown crashes or hangs.
// After main has returned and its output is flushed, the process ends at once with main's
// result, without the shutdown of the DLLs.
#include <windows.h>
#include <cstdio>

extern "C" int __real_main(int argc, char** argv, char** envp);

extern "C" int __wrap_main(int argc, char** argv, char** envp)
{
    const int result = __real_main(argc, argv, envp);
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
    return result;
}
