/* How large one System Exclusive event can be and still reach a program, on this kernel's
 * sequencer: the way Wine's driver sends a midiOutLongMsg buffer (one direct event). A sender
 * and a receiver of our own, each its own client; for every pairing of the sender's output pool
 * and the receiver's input pool (the default, and the largest the kernel takes), the largest
 * event that arrives whole, found by halving, and what the send of one byte more returned.
 *
 *   seq_event_limit
 *
 * Prints the pools as the kernel set them and one line per pairing:
 *   "output pool O, input pool I: largest event N bytes; N+1: sent (returned R), not received"
 * The largest pools are found by asking: the kernel refuses a size it does not take.
 * Exit status: 0 when it measured, 1 when the sequencer could not be used. */
#include <alsa/asoundlib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kAsk = 100000, kMost = 1 << 20 };

static snd_seq_t *open_client(const char *name, int *port, unsigned caps)
{
    snd_seq_t *seq = NULL;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
        return NULL;
    snd_seq_set_client_name(seq, name);
    *port = snd_seq_create_simple_port(seq, name, caps, SND_SEQ_PORT_TYPE_APPLICATION);
    /* Every event that could arrive fits the read buffer: only the pool decides. */
    if (*port < 0 || snd_seq_set_input_buffer_size(seq, kMost + 4096) < 0)
        return NULL;
    return seq;
}

static int pool(snd_seq_t *seq, int output)
{
    snd_seq_client_pool_t *info;
    snd_seq_client_pool_alloca(&info);
    snd_seq_get_client_pool(seq, info);
    return (int)(output ? snd_seq_client_pool_get_output_pool(info)
                        : snd_seq_client_pool_get_input_pool(info));
}

/* Waits up to 300 ms for the event of `size` bytes; 1 when it came whole. */
static int received(snd_seq_t *seq, int size)
{
    struct pollfd fds[4];
    int n = snd_seq_poll_descriptors(seq, fds, 4, POLLIN);
    while (poll(fds, (nfds_t)n, 300) > 0) {
        snd_seq_event_t *ev = NULL;
        while (snd_seq_event_input(seq, &ev) >= 0 && ev) {
            if (ev->type == SND_SEQ_EVENT_SYSEX && (int)ev->data.ext.len == size)
                return 1;
        }
    }
    return 0;
}

/* The largest pool the kernel takes, by halving between one it takes and kAsk. */
static int largest_pool(snd_seq_t *seq, int output)
{
    int good = pool(seq, output), bad = kAsk + 1;
    while (bad - good > 1) {
        const int mid = good + (bad - good) / 2;
        const int rc = output ? snd_seq_set_client_pool_output(seq, (size_t)mid)
                              : snd_seq_set_client_pool_input(seq, (size_t)mid);
        if (rc >= 0 && pool(seq, output) == mid)
            good = mid;
        else
            bad = mid;
    }
    return good;
}

static void drain(snd_seq_t *seq)
{
    snd_seq_event_t *ev = NULL;
    snd_seq_drop_input(seq);
    while (snd_seq_event_input(seq, &ev) >= 0)
        ;
}

static int send_one(snd_seq_t *seq, int port, unsigned char *bytes, int size)
{
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_direct(&ev);
    snd_seq_ev_set_source(&ev, port);
    snd_seq_ev_set_subs(&ev);
    bytes[0] = 0xF0;
    memset(bytes + 1, 0x11, (size_t)size - 2);
    bytes[size - 1] = 0xF7;
    snd_seq_ev_set_sysex(&ev, (unsigned)size, bytes);
    return snd_seq_event_output_direct(seq, &ev);
}

int main(void)
{
    int out_port = -1, in_port = -1;
    snd_seq_t *out = open_client("limit-sender", &out_port,
                                 SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
    snd_seq_t *in = open_client("limit-receiver", &in_port,
                                SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    unsigned char *bytes = malloc(kMost + 1);
    if (!out || !in || !bytes ||
        snd_seq_connect_to(out, out_port, snd_seq_client_id(in), in_port) < 0) {
        fprintf(stderr, "seq_event_limit: cannot use the sequencer\n");
        return 1;
    }
    const int default_out = pool(out, 1), default_in = pool(in, 0);
    const int most_out = largest_pool(out, 1), most_in = largest_pool(in, 0);
    printf("default pools: output %d, input %d; the largest the kernel takes: output %d, input %d\n",
           default_out, default_in, most_out, most_in);
    const int outs[2] = {default_out, most_out}, ins[2] = {default_in, most_in};
    for (int o = 0; o < 2; ++o) {
        for (int i = 0; i < 2; ++i) {
            if (snd_seq_set_client_pool_output(out, (size_t)outs[o]) < 0 ||
                snd_seq_set_client_pool_input(in, (size_t)ins[i]) < 0 ||
                pool(out, 1) != outs[o] || pool(in, 0) != ins[i]) {
                fprintf(stderr, "seq_event_limit: the pools could not be set\n");
                return 1;
            }
            /* good: the largest size that arrived; bad: the smallest that did not. */
            int good = 2, bad = kMost + 1;
            while (bad - good > 1) {
                const int mid = good + (bad - good) / 2;
                drain(in);
                if (send_one(out, out_port, bytes, mid) >= 0 && received(in, mid))
                    good = mid;
                else
                    bad = mid;
            }
            if (bad > kMost) {
                printf("output pool %d, input pool %d: every event up to %d bytes arrived\n",
                       outs[o], ins[i], kMost);
                continue;
            }
            drain(in);
            const int rc = send_one(out, out_port, bytes, bad);
            const int came = received(in, bad);
            printf("output pool %d, input pool %d: largest event %d bytes; %d: %s (returned %d), %s\n",
                   outs[o], ins[i], good, bad, rc >= 0 ? "sent" : "refused", rc,
                   came ? "received" : "not received");
        }
    }
    free(bytes);
    snd_seq_close(out);
    snd_seq_close(in);
    return 0;
}
