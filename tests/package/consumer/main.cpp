// Builds against the installed headers and library only.
#include <transport/TMIDITransport.h>
#include <utilities/CircularBuffer.h>
#include <utilities/CreateOLEString.h>

#include <cstdio>

int main()
{
    CircularBuffer ring(64);
    const unsigned char bytes[3] = {0x90, 0x3C, 0x64};
    if (ring.write(bytes, 3) != 3 || ring.avail() != 3)
        return 1;
    WCHAR* text = CreateOLEString(QStringLiteral("tq3"));
    if (!text || text[0] != u't' || text[3] != 0)
        return 2;
    CoTaskMemFree(text);
    std::puts("consumer ok");
    return 0;
}
