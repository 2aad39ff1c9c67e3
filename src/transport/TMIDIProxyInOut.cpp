#include "transport/TMIDIProxyInOut.h"

// Defined here so that the interface's type information lives in the library.
TMIDIProxyInOut::~TMIDIProxyInOut() {}
