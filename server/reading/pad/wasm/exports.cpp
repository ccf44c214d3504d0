// The module's exported calls, as the loader (vunst_wasm.js) uses them.
// Text and bytes come in as (pointer, length) pairs in memory the loader
// took with vunst_alloc; a call answers 0 (a value), 1 (nothing) or 2 (an
// error) and leaves the value or the message at vunst_out_ptr for
// vunst_out_len bytes, until the next call. Stores and triple stores are
// numbered handles; 0 is never one.
#include "server/reading/pad/codec.hpp"
#include "server/reading/pad/pad.hpp"

// Turns each exported call into an operation on Str values: in() wraps the incoming pairs, a
// function from the codec or pad headers does the work, and answer() parks its bytes in g_out and
// returns its status as the call's result. Store and triple calls first look up their handle and
// end in gone() when it names no object. Calls that return a handle, a size or a count bypass
// answer() and leave g_out as it was. The loader must copy an answer out before the next answering
// call, since one buffer serves the whole module.
#define VUNST_EXPORT(name) extern "C" __attribute__((export_name(#name)))

namespace {

using namespace vunst;

// Kept at namespace scope so that the pointer given out by vunst_out_ptr stays valid after the
// export that filled it has returned.
Buf g_out;

// The cast hands the enum's numeric value straight to the loader, so the values of the status enum
// are part of the interface and cannot be reordered alone.
int answer(Result r) {
  g_out = std::move(r.out);
  return static_cast<int>(r.status);
}

Str in(const u8* p, u32 n) { return Str(p, n); }

// A table of owned objects whose handle is the slot index plus one. Slots are emptied but never
// removed, so dropping one object leaves the other handles valid. With handles 1, 2 and 3 in use,
// drop(2) clears items[1] and the next add() returns 2 again; a caller must therefore forget a
// handle once it has freed it.
template <class T>
struct Handles {
  Vec<T*> items;
  u32 add() {
    // The lowest empty slot is reused first; the comma expression stores the new object there and
    // then yields its index plus one.
    for (size_t i = 0; i < items.size(); ++i)
      if (!items[i]) return items[i] = new T, static_cast<u32>(i + 1);
    // Reached only when no slot is empty. The size after the push is the new handle, so the first
    // one is 1.
    items.push(new T);
    return static_cast<u32>(items.size());
  }
  // Testing h >= 1 first keeps h - 1 from wrapping around for handle 0. A dropped slot gives null
  // as well, so callers need just one check.
  T* get(u32 h) { return h >= 1 && h <= items.size() ? items[h - 1] : nullptr; }
  void drop(u32 h) {
    // Both halves of the comma expression depend on the if. Clearing the slot makes it reusable
    // and turns a second drop of the same handle into a no-op.
    if (T* t = get(h)) delete t, items[h - 1] = nullptr;
  }
};

// The two tables number their objects independently: handle 1 can exist in both, and the export
// called decides which is meant.
Handles<LocalStore> g_stores;
Handles<TripleStore> g_triples;

// Also the answer for a number that was never issued, because get() returns null in both cases.
int gone() { return answer(Result::fail("the object was freed")); }

}  // namespace

VUNST_EXPORT(vunst_alloc) u8* vunst_alloc(u32 n) {
  // malloc(0) may return null, which the next line would take for exhausted memory, so an empty
  // request asks for one byte.
  void* p = malloc(n ? n : 1);
  // Address 0 is ordinary writable memory in WebAssembly, so writing through a null pointer would
  // not fault; the trap stops the call instead.
  if (!p) __builtin_trap();
  return static_cast<u8*>(p);
}
// For blocks from vunst_alloc only; the answer at vunst_out_ptr belongs to g_out and must not be
// freed here.
VUNST_EXPORT(vunst_free) void vunst_free(u8* p) { free(p); }
// Ask again after each answering call, as the buffer may have moved. A call that grows the memory
// also detaches JavaScript's existing views of it.
VUNST_EXPORT(vunst_out_ptr) const u8* vunst_out_ptr() { return g_out.data(); }
VUNST_EXPORT(vunst_out_len) u32 vunst_out_len() { return static_cast<u32>(g_out.size()); }

// Bytes from Base64 for the loader's copy in local storage (no UTF-8 check).
VUNST_EXPORT(vunst_base64_decode) int vunst_base64_decode(const u8* p, u32 n) {
  // Decoded into a local buffer, so a failed decode answers with the message alone and never with
  // partial bytes.
  Buf out;
  if (!decode_base64(in(p, n), out)) return answer(Result::fail("not Base64"));
  return answer(Result::value(std::move(out)));
}

VUNST_EXPORT(pad_cid) int pad_cid(const u8* p, u32 n) { return answer(op_cid(in(p, n))); }
VUNST_EXPORT(pad_sha256) int pad_sha256(const u8* p, u32 n) { return answer(op_sha256(in(p, n))); }
VUNST_EXPORT(pad_to_morse) int pad_to_morse(const u8* p, u32 n) { return answer(to_morse(in(p, n))); }
VUNST_EXPORT(pad_from_morse) int pad_from_morse(const u8* p, u32 n) { return answer(from_morse(in(p, n))); }
VUNST_EXPORT(pad_to_morse_wav) int pad_to_morse_wav(const u8* p, u32 n, i32 wpm) {
  return answer(to_morse_wav(in(p, n), wpm));
}
VUNST_EXPORT(pad_to_dtmf_freqs) int pad_to_dtmf_freqs(const u8* p, u32 n) { return answer(to_dtmf_freqs(in(p, n))); }
VUNST_EXPORT(pad_to_bbs_wav) int pad_to_bbs_wav(const u8* p, u32 n, i32 ms) { return answer(to_bbs_wav(in(p, n), ms)); }
VUNST_EXPORT(pad_to_data_url) int pad_to_data_url(const u8* p, u32 n, const u8* m, u32 mn) {
  return answer(to_data_url(in(p, n), in(m, mn)));
}
VUNST_EXPORT(pad_from_data_url) int pad_from_data_url(const u8* p, u32 n) { return answer(from_data_url(in(p, n))); }
VUNST_EXPORT(pad_to_base64) int pad_to_base64(const u8* p, u32 n) { return answer(to_base64(in(p, n))); }
VUNST_EXPORT(pad_from_base64) int pad_from_base64(const u8* p, u32 n) { return answer(from_base64(in(p, n))); }
// Returns the capacity itself, not a status, so there is nothing to fetch from the answer buffer.
VUNST_EXPORT(pad_stego_capacity) u32 pad_stego_capacity(u32 w, u32 h) { return stego_capacity(w, h); }
VUNST_EXPORT(pad_stego_encode) int pad_stego_encode(const u8* t, u32 tn, const u8* px, u32 pn, u32 w, u32 h) {
  return answer(stego_encode(in(t, tn), in(px, pn), w, h));
}
VUNST_EXPORT(pad_stego_decode) int pad_stego_decode(const u8* px, u32 pn, u32 w, u32 h) {
  return answer(stego_decode(in(px, pn), w, h));
}
VUNST_EXPORT(pad_to_tape_wav) int pad_to_tape_wav(const u8* p, u32 n) { return answer(to_tape_wav(in(p, n))); }
VUNST_EXPORT(pad_from_tape_wav) int pad_from_tape_wav(const u8* p, u32 n) { return answer(from_tape_wav(in(p, n))); }
VUNST_EXPORT(pad_to_number_groups) int pad_to_number_groups(const u8* p, u32 n) {
  return answer(to_number_groups(in(p, n)));
}
VUNST_EXPORT(pad_from_number_groups) int pad_from_number_groups(const u8* p, u32 n) {
  return answer(from_number_groups(in(p, n)));
}
VUNST_EXPORT(pad_to_numbers_wav) int pad_to_numbers_wav(const u8* p, u32 n) { return answer(to_numbers_wav(in(p, n))); }
VUNST_EXPORT(pad_from_numbers_wav) int pad_from_numbers_wav(const u8* p, u32 n) {
  return answer(from_numbers_wav(in(p, n)));
}
VUNST_EXPORT(pad_to_numbers_speech_wav) int pad_to_numbers_speech_wav(const u8* p, u32 n) {
  return answer(to_numbers_speech_wav(in(p, n)));
}
VUNST_EXPORT(pad_load_digit_pcm) int pad_load_digit_pcm(i32 digit, const u8* p, u32 n) {
  return answer(load_digit_pcm(digit, in(p, n)));
}

// The result is a handle, not a status; the object lives until store_free is called with it.
VUNST_EXPORT(store_new) u32 store_new() { return g_stores.add(); }
VUNST_EXPORT(store_free) void store_free(u32 h) { g_stores.drop(h); }
VUNST_EXPORT(store_paste) int store_paste(u32 h, const u8* p, u32 n) {
  LocalStore* s = g_stores.get(h);
  return s ? answer(s->store_paste(in(p, n))) : gone();
}
VUNST_EXPORT(store_load_paste) int store_load_paste(u32 h, const u8* p, u32 n) {
  LocalStore* s = g_stores.get(h);
  return s ? answer(s->load_paste(in(p, n))) : gone();
}
VUNST_EXPORT(store_list_pastes) int store_list_pastes(u32 h) {
  LocalStore* s = g_stores.get(h);
  return s ? answer(s->list_pastes()) : gone();
}
// created_ms is a double because that crosses to JavaScript as a plain number and holds whole
// milliseconds exactly up to 2^53.
VUNST_EXPORT(store_ipfs_put) int store_ipfs_put(u32 h, const u8* p, u32 n, const u8* m, u32 mn, const u8* e, u32 en,
                                                const u8* src, u32 sn, double created_ms) {
  LocalStore* s = g_stores.get(h);
  return s ? answer(s->put(in(p, n), in(m, mn), in(e, en), in(src, sn), created_ms)) : gone();
}
VUNST_EXPORT(store_ipfs_list) int store_ipfs_list(u32 h) {
  LocalStore* s = g_stores.get(h);
  return s ? answer(s->list()) : gone();
}
VUNST_EXPORT(store_ipfs_meta) int store_ipfs_meta(u32 h, const u8* p, u32 n) {
  LocalStore* s = g_stores.get(h);
  return s ? answer(s->meta(in(p, n))) : gone();
}
VUNST_EXPORT(store_ipfs_get) int store_ipfs_get(u32 h, const u8* p, u32 n) {
  LocalStore* s = g_stores.get(h);
  return s ? answer(s->get(in(p, n))) : gone();
}
// The size is returned directly, as a double so that it is not cut to 32 bits. A dead handle reads
// as 0 and sets no message.
VUNST_EXPORT(store_ipfs_size) double store_ipfs_size(u32 h) {
  LocalStore* s = g_stores.get(h);
  return s ? static_cast<double>(s->size()) : 0;
}
VUNST_EXPORT(store_export_tar) int store_export_tar(u32 h) {
  LocalStore* s = g_stores.get(h);
  return s ? answer(s->export_tar()) : gone();
}

VUNST_EXPORT(triples_new) u32 triples_new() { return g_triples.add(); }
VUNST_EXPORT(triples_free) void triples_free(u32 h) { g_triples.drop(h); }
VUNST_EXPORT(triples_add) int triples_add(u32 h, const u8* s, u32 sn, const u8* p, u32 pn, const u8* o, u32 on) {
  TripleStore* t = g_triples.get(h);
  return t ? answer(t->add(in(s, sn), in(p, pn), in(o, on))) : gone();
}
VUNST_EXPORT(triples_query) int triples_query(u32 h, const u8* s, u32 sn, const u8* p, u32 pn, const u8* o, u32 on) {
  TripleStore* t = g_triples.get(h);
  return t ? answer(t->query(in(s, sn), in(p, pn), in(o, on))) : gone();
}
VUNST_EXPORT(triples_to_ntriples) int triples_to_ntriples(u32 h) {
  TripleStore* t = g_triples.get(h);
  return t ? answer(t->to_ntriples()) : gone();
}
VUNST_EXPORT(triples_from_ntriples) int triples_from_ntriples(u32 h, const u8* p, u32 n) {
  TripleStore* t = g_triples.get(h);
  return t ? answer(t->from_ntriples(in(p, n))) : gone();
}
VUNST_EXPORT(triples_to_rdfa) int triples_to_rdfa(u32 h) {
  TripleStore* t = g_triples.get(h);
  return t ? answer(t->to_rdfa()) : gone();
}
VUNST_EXPORT(triples_to_cbor) int triples_to_cbor(u32 h) {
  TripleStore* t = g_triples.get(h);
  return t ? answer(t->to_cbor()) : gone();
}
VUNST_EXPORT(triples_from_cbor) int triples_from_cbor(u32 h, const u8* p, u32 n) {
  TripleStore* t = g_triples.get(h);
  return t ? answer(t->from_cbor(in(p, n))) : gone();
}
VUNST_EXPORT(triples_split) int triples_split(u32 h, i32 size) {
  TripleStore* t = g_triples.get(h);
  return t ? answer(t->split(size)) : gone();
}
VUNST_EXPORT(triples_join) int triples_join(u32 h, const u8* p, u32 n) {
  TripleStore* t = g_triples.get(h);
  return t ? answer(t->join(in(p, n))) : gone();
}
VUNST_EXPORT(triples_fractran_load) int triples_fractran_load(u32 h, const u8* p, u32 n, const u8* s, u32 sn) {
  TripleStore* t = g_triples.get(h);
  return t ? answer(t->fractran_load(in(p, n), in(s, sn))) : gone();
}
VUNST_EXPORT(triples_fractran_run) int triples_fractran_run(u32 h, i32 steps) {
  TripleStore* t = g_triples.get(h);
  return t ? answer(t->fractran_run(steps)) : gone();
}
VUNST_EXPORT(triples_fractran_step) int triples_fractran_step(u32 h, const u8* p, u32 n) {
  TripleStore* t = g_triples.get(h);
  return t ? answer(t->fractran_step(in(p, n))) : gone();
}
// Empties the object but keeps its handle in use; a dead handle is ignored without an error.
VUNST_EXPORT(triples_clear) void triples_clear(u32 h) {
  if (TripleStore* t = g_triples.get(h)) t->clear();
}
// A dead handle counts as 0, with no message to tell it from an empty store.
VUNST_EXPORT(triples_count) u32 triples_count(u32 h) {
  TripleStore* t = g_triples.get(h);
  return t ? static_cast<u32>(t->count()) : 0;
}
