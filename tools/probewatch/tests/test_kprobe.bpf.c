// Test object for probewatch: counts kprobe hits of the pid in "target_pid".
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} target_pid SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} sample_count SEC(".maps");

SEC("kprobe/do_nanosleep")
int on_kprobe(void *ctx) {
  __u32 key = 0;
  __u32 *want = bpf_map_lookup_elem(&target_pid, &key);
  if (!want || *want == 0) return 0;
  __u32 tgid = bpf_get_current_pid_tgid() >> 32;
  if (tgid != *want) return 0;
  __u64 *count = bpf_map_lookup_elem(&sample_count, &key);
  if (count) __sync_fetch_and_add(count, 1);
  return 0;
}

// Not loaded: the monitor switches every other program off.
SEC("kprobe/do_sys_open")
int other_program(void *ctx) { return 0; }

char LICENSE[] SEC("license") = "Dual BSD/GPL";
