// The application has functions of its own with the names of Win32 and WinMM calls, as a
// program that also builds for Windows, or a shim library it links, may have. The library must
// never call them: each counts its calls, and main() checks that none was made.

#include <atomic>
#include <cstddef>
#include <cstdint>

std::atomic<int> appFunctionCalls{0};

extern "C" {

void* CoTaskMemAlloc(std::size_t)
{
    ++appFunctionCalls;
    return nullptr;
}
void CoTaskMemFree(void*)
{
    ++appFunctionCalls;
}
int CoCreateGuid(void*)
{
    ++appFunctionCalls;
    return -1;
}
void Sleep(std::uint32_t)
{
    ++appFunctionCalls;
}
void* CreateEventW(void*, int, int, const char16_t*)
{
    ++appFunctionCalls;
    return nullptr;
}
int SetEvent(void*)
{
    ++appFunctionCalls;
    return 0;
}
std::uint32_t WaitForSingleObject(void*, std::uint32_t)
{
    ++appFunctionCalls;
    return 0xFFFFFFFFu;
}
std::uint32_t WaitForMultipleObjects(std::uint32_t, void* const*, int, std::uint32_t)
{
    ++appFunctionCalls;
    return 0xFFFFFFFFu;
}
int CloseHandle(void*)
{
    ++appFunctionCalls;
    return 0;
}
void* HeapAlloc(void*, std::uint32_t, std::size_t)
{
    ++appFunctionCalls;
    return nullptr;
}
unsigned midiInGetNumDevs()
{
    ++appFunctionCalls;
    return 0;
}
unsigned midiOutGetNumDevs()
{
    ++appFunctionCalls;
    return 0;
}
unsigned midiInOpen(void**, unsigned, std::uintptr_t, std::uintptr_t, std::uint32_t)
{
    ++appFunctionCalls;
    return 1;
}
unsigned midiOutOpen(void**, unsigned, std::uintptr_t, std::uintptr_t, std::uint32_t)
{
    ++appFunctionCalls;
    return 1;
}
unsigned midiOutLongMsg(void*, void*, unsigned)
{
    ++appFunctionCalls;
    return 1;
}
unsigned midiInAddBuffer(void*, void*, unsigned)
{
    ++appFunctionCalls;
    return 1;
}

} // extern "C"
