/* Loaded into Wine (LD_PRELOAD) by the test set-up only, for a fault of Wine's own that
 * docs/winmm-differences.md describes: Wine's sequencer client keeps the kernel's default input
 * pool (200 events), which a sender that does not pace itself overflows, and any System
 * Exclusive message longer than the pool or alsa-lib's input buffer holds (about 5,600 and
 * 14,000 bytes) can never be taken in. The pool is raised to TQ3_WINE_SEQ_INPUT_POOL events
 * (default 2000, the kernel's largest), and the buffer to match, as soon as Wine opens the
 * sequencer. */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

int snd_seq_open(snd_seq_t** seq, const char* name, int streams, int mode)
{
    /* Wine's driver binds to the versioned symbol, so this is defined under that version too
     * (wine_workarounds.map). */
    int (*real)(snd_seq_t**, const char*, int, int) =
        (int (*)(snd_seq_t**, const char*, int, int))dlvsym(RTLD_NEXT, "snd_seq_open", "ALSA_0.9");
    if (!real)
        return -ENOSYS;
    const int result = real(seq, name, streams, mode);
    if (result == 0 && (streams & SND_SEQ_OPEN_INPUT)) {
        const char* cells = getenv("TQ3_WINE_SEQ_INPUT_POOL");
        const int pool = cells ? atoi(cells) : 2000;
        if (pool > 0 && snd_seq_set_client_pool_input(*seq, (size_t)pool) < 0)
            fprintf(stderr, "wine_workarounds: could not set the input pool to %d events\n", pool);
        /* alsa-lib reads an event only whole into its input buffer (14,000 bytes unless set):
         * room for the largest event the pool can hold. */
        if (pool > 0 && snd_seq_set_input_buffer_size(*seq, (size_t)pool * sizeof(snd_seq_event_t) + 1024) < 0)
            fprintf(stderr, "wine_workarounds: could not set the input buffer's size\n");
    }
    return result;
}
