#pragma once
// The JACK ports' byte ring: the library's ring for one producer and one consumer without locks
// (JACK's real-time thread is either end), its capacity rounded up to a power of two, so that
// all of its storage is used.
// (Not locked with mlock: that holds the process's memory map for writing while it walks the
// pages, and a real-time thread of ours that faults meanwhile, on its stack for one, waits for
// it and makes the server's period late. The ring zero-fills its storage instead.)

#include "ring/ByteRing_p.h"

namespace tq3::backend {

class JackByteRing : public tq3::ByteRing
{
public:
    explicit JackByteRing(std::size_t minimumCapacity)
        : ByteRing(powerOfTwoAtLeast(minimumCapacity))
    {
    }
};

} // namespace tq3::backend
