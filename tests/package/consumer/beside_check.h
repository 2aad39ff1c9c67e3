// The body of beside_before.cpp and beside_after.cpp: uses the application's names, so that a
// clash with the library's shows as an error.

#if !defined(TQ3_CONSUMER_X11)
static_assert(sizeof(DWORD) == sizeof(unsigned long));
static_assert(TRUE == 1 && FALSE == 0);
int BESIDE_CHECK()
{
    CircularBuffer<int> ours;
    return ours.items[0] == 0 && Answer::TRUE != Answer::FALSE ? 0 : 1;
}
#else
int BESIDE_CHECK()
{
    return sizeof(BOOL) == sizeof(CARD8) ? 0 : 1;
}
#endif
