#pragma once
// The small Win32/COM subset that the transport calls, implemented on POSIX and Qt so that the
// transport keeps its Windows shape on every platform.

#include "tq3_export.h"

#include <QUuid>
#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using BOOL = int;
using LONG = std::int32_t;
using HRESULT = std::int32_t;
using WCHAR = char16_t; // UTF-16 on every platform
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPVOID = void*;
using SIZE_T = std::size_t;
using DWORD_PTR = std::uintptr_t;
using UINT_PTR = std::uintptr_t;
using HANDLE = void*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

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
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

struct GUID
{
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

TQ3_EXPORT QUuid uuidFromGUID(const GUID& guid);
TQ3_EXPORT GUID guidFromUuid(const QUuid& uuid);

extern "C" {

// Events: process-local kernel-style events. A name, when given, is looked up among the
// events of this process only, so transports of two processes never share one.
TQ3_EXPORT HANDLE CreateEventW(void* securityAttributes, BOOL manualReset, BOOL initialState,
                               LPCWSTR name);
TQ3_EXPORT BOOL SetEvent(HANDLE event);
TQ3_EXPORT BOOL ResetEvent(HANDLE event);
// Returns WAIT_OBJECT_0 + index of the signalled handle (with waitAll: WAIT_OBJECT_0 once all
// are signalled), WAIT_TIMEOUT, or WAIT_FAILED for a bad argument.
TQ3_EXPORT DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                        DWORD milliseconds);
TQ3_EXPORT DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
TQ3_EXPORT BOOL CloseHandle(HANDLE handle);

// Process heap.
TQ3_EXPORT HANDLE GetProcessHeap(void);
TQ3_EXPORT LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
TQ3_EXPORT BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);

// Virtual memory: address space reserved without memory behind it, then committed (and
// decommitted) in whole pages inside the reservation. Committed pages read as zero until
// written. MEM_RELEASE takes size 0 and the address the reservation began at.
TQ3_EXPORT LPVOID VirtualAlloc(LPVOID address, SIZE_T bytes, DWORD type, DWORD protect);
TQ3_EXPORT BOOL VirtualFree(LPVOID address, SIZE_T bytes, DWORD type);

// Sleep(0) gives up the rest of the time slice.
TQ3_EXPORT void Sleep(DWORD milliseconds);

// COM task allocator and GUID generator.
TQ3_EXPORT LPVOID CoTaskMemAlloc(SIZE_T bytes);
TQ3_EXPORT void CoTaskMemFree(LPVOID memory);
TQ3_EXPORT HRESULT CoCreateGuid(GUID* guid);

} // extern "C"
