/* Writes a file to an ALSA raw MIDI port at a set pace, as a device on a cable sends:
 *   rawmidi_pace PORT FILE MICROSECONDS_PER_BYTE
 * (PORT as amidi names it, e.g. hw:0,1). The sequencer has no flow control, so a receiver that
 * reads more slowly than an unpaced writer writes loses data; real devices pace themselves. */
#include <alsa/asoundlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: rawmidi_pace PORT FILE MICROSECONDS_PER_BYTE\n");
        return 2;
    }
    FILE* in = fopen(argv[2], "rb");
    if (!in) {
        perror(argv[2]);
        return 1;
    }
    const long pace = atol(argv[3]);
    snd_rawmidi_t* out = NULL;
    int err = snd_rawmidi_open(NULL, &out, argv[1], 0);
    if (err < 0) {
        fprintf(stderr, "rawmidi_pace: cannot open %s: %s\n", argv[1], snd_strerror(err));
        return 1;
    }
    /* Pieces of 32 bytes, each due at its place on the schedule from the start. */
    unsigned char piece[32];
    struct timespec start, due;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long long sent = 0;
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, in)) > 0) {
        const long long at = start.tv_nsec + (sent * pace) * 1000LL;
        due.tv_sec = start.tv_sec + (time_t)(at / 1000000000LL);
        due.tv_nsec = (long)(at % 1000000000LL);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL);
        if ((err = (int)snd_rawmidi_write(out, piece, n)) < 0 || (size_t)err != n) {
            fprintf(stderr, "rawmidi_pace: write failed: %s\n", snd_strerror(err < 0 ? err : -EIO));
            return 1;
        }
        sent += (long long)n;
    }
    snd_rawmidi_drain(out);
    snd_rawmidi_close(out);
    fclose(in);
    return 0;
}
