// Test object for probewatch with "on_kprobe" but neither map.
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

SEC("kprobe/do_nanosleep")
int on_kprobe(void *ctx) { return 0; }

char LICENSE[] SEC("license") = "Dual BSD/GPL";
