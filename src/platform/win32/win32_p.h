#pragma once
// The small Win32/COM subset that the transport calls, implemented on POSIX and Qt so that the
// transport keeps its Windows shape on every platform. In our namespace and not exported from
// the shared library (except the task allocator, see Win32Types.h): an application's functions
// of the same names never meet ours. Code above the platform layer reaches these names through
// win32api/Win32Api_p.h, which on Windows gives the system's own instead.

#include "platform/win32/Win32Definitions.h"

namespace tq3::win {

inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008u;
inline constexpr DWORD MEM_COMMIT = 0x00001000u;
inline constexpr DWORD MEM_RESERVE = 0x00002000u;
inline constexpr DWORD MEM_DECOMMIT = 0x00004000u;
inline constexpr DWORD MEM_RELEASE = 0x00008000u;
inline constexpr DWORD PAGE_NOACCESS = 0x01u;
inline constexpr DWORD PAGE_READWRITE = 0x04u;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

// Events: process-local kernel-style events. A name, when given, is looked up among the
// events of this process only, so transports of two processes never share one.
HANDLE CreateEventW(void* securityAttributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Returns WAIT_OBJECT_0 + index of the signalled handle (with waitAll: WAIT_OBJECT_0 once all
// are signalled), WAIT_TIMEOUT, or WAIT_FAILED for a bad argument.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);

// Process heap.
HANDLE GetProcessHeap(void);
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);

// Virtual memory: address space reserved without memory behind it, then committed (and
// decommitted) in whole pages inside the reservation. Committed pages read as zero until
// written. MEM_RELEASE takes size 0 and the address the reservation began at.
TQ3_EXPORT LPVOID VirtualAlloc(LPVOID address, SIZE_T bytes, DWORD type, DWORD protect);
TQ3_EXPORT BOOL VirtualFree(LPVOID address, SIZE_T bytes, DWORD type);

// Threads: only the calling thread's own handle (GetCurrentThread()) is known here.
// THREAD_PRIORITY_TIME_CRITICAL makes the thread real-time at the lowest real-time priority
// (below every thread that asked for more, JACK's among them) where the process may, else as
// little nice as it may be; the others set niceness and end real time. As on Windows, a right
// the process lacks is no failure: the thread then keeps what it had.
HANDLE GetCurrentThread(void);
BOOL SetThreadPriority(HANDLE thread, int priority);

// Sleep(0) gives up the rest of the time slice.
void Sleep(DWORD milliseconds);

// COM GUID generator (the task allocator is in Win32Types.h).
HRESULT CoCreateGuid(GUID* guid);

} // namespace tq3::win
