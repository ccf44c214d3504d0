// The pad's local store: texts by identifier and blocks with metadata, in
// the order they came. The loader keeps a copy of each entry in the
// browser's local storage and hands them back at start.
#include "server/reading/pad/codec.hpp"
#include "server/reading/pad/json.hpp"
#include "server/reading/pad/pad.hpp"

namespace vunst {

// Writes a UTC time to whole seconds, as in 2025-01-31T12:34:56Z. Milliseconds are dropped by
// rounding down, so times before 1970 need the floor divisions below.
void append_iso_time(Buf& out, i64 ms) {
  // Rounds towards minus infinity, where plain division would round to zero: -1 ms gives -(1000 /
  // 1000) = -1 s, the last second of 1969.
  i64 secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  i64 days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  // With days rounded down, rem stays within 0 to 86399 for negative times too, so the hour,
  // minute and second need no sign handling.
  i64 rem = secs - days * 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  i64 z = days + 719468;
  // Days are counted from 1 March of year 0 in eras of 400 years, 146097 days each. Starting in
  // March puts the leap day last in the year. For ms = 0, z is 719468, era 4, doe 135080, yoe 369
  // and doy 306, which gives month 1, day 1.
  i64 era = (z >= 0 ? z : z - 146096) / 146097;
  i64 doe = z - era * 146097;
  i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  i64 y = yoe + era * 400;
  i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  i64 mp = (5 * doy + 2) / 153;
  i64 d = doy - (153 * mp + 2) / 5 + 1;
  i64 m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year:
  // 1969 becomes 1970 in the example above.
  if (m <= 2) ++y;
  auto two = [&](i64 v) {
    out.push(static_cast<u8>('0' + v / 10));
    out.push(static_cast<u8>('0' + v % 10));
  };
  // Keeps the year four digits wide. Only the year is clamped; month, day and time stay as
  // computed.
  if (y < 0 || y > 9999) y = y < 0 ? 0 : 9999;
  out.push(static_cast<u8>('0' + y / 1000));
  out.push(static_cast<u8>('0' + y / 100 % 10));
  two(y % 100);
  out.push('-');
  two(m);
  out.push('-');
  two(d);
  out.push('T');
  two(rem / 3600);
  out.push(':');
  two(rem / 60 % 60);
  out.push(':');
  two(rem % 60);
  out.push('Z');
}

// The identifier is derived from the text itself, so storing the same text again returns the same
// identifier and adds no entry.
Result LocalStore::store_paste(Str text) {
  Buf id = cid_of(text);
  for (const Paste& p : pastes_)
    if (p.id.view() == id.view()) return Result::value(std::move(id));
  // The entry takes a copy of the identifier because the original is moved into the result on the
  // next line.
  pastes_.push(Paste{id.copy(), Buf(text)});
  return Result::value(std::move(id));
}

// White space around the identifier is ignored. An unknown identifier answers nothing, which is
// not an error.
Result LocalStore::load_paste(Str id) const {
  id = id.trimmed();
  for (const Paste& p : pastes_)
    if (p.id.view() == id) return Result::value(p.text.copy());
  return Result::nothing();
}

namespace {

// Works for any item type with an id, so pastes and blocks share it. Identifiers come in insertion
// order, and an empty store gives "[]".
template <class T>
Result id_list(const Vec<T>& items) {
  Buf out(Str("["));
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push(',');
    append_json_string(out, items[i].id.view());
  }
  out.push(']');
  return Result::value(std::move(out));
}

}  // namespace

Result LocalStore::list_pastes() const { return id_list(pastes_); }

// The checks run before anything changes, so a refused block leaves the store as it was.
Result LocalStore::put(Str data, Str mime, Str encoding, Str source, double created_ms) {
  if (data.n > kMaxOutput) return Result::fail("a block may be 16 MiB at most");
  if (!valid_utf8(mime) || !valid_utf8(encoding) || !valid_utf8(source))
    return Result::fail("block metadata must be UTF-8 text");
  Buf id = cid_of(data);
  // NaN is the one value unequal to itself, so the first test catches it. The range check must
  // come before the cast, because converting a double that does not fit an integer is undefined.
  // Rejected times become 0, the start of 1970.
  i64 ms = created_ms == created_ms && created_ms > -8.64e15 && created_ms < 8.64e15 ? static_cast<i64>(created_ms) : 0;
  for (Block& b : blocks_) {
    if (b.id.view() != id.view()) continue;
    // The same bytes again: the newer description wins.
    b.mime = Buf(mime), b.encoding = Buf(encoding), b.source = Buf(source), b.created_ms = ms;
    return Result::value(std::move(id));
  }
  // Reached only for new bytes, so total_ counts the data of a repeated block once. Metadata is
  // not counted.
  total_ += data.n;
  blocks_.push(Block{id.copy(), Buf(data), Buf(mime), Buf(encoding), Buf(source), ms});
  return Result::value(std::move(id));
}

Result LocalStore::list() const { return id_list(blocks_); }

// The pointer leads into blocks_, so use it before the store changes again; meta and get do so
// within one call.
const LocalStore::Block* LocalStore::find(Str id) const {
  id = id.trimmed();
  for (const Block& b : blocks_)
    if (b.id.view() == id) return &b;
  return nullptr;
}

// Shared by meta and export_tar, so the archive holds the same JSON as a lookup. The keys are
// written in alphabetical order, and the time appears both as text and as the exact milliseconds.
void LocalStore::write_meta(Buf& out, const Block& b) const {
  out.append(Str("{\"cid\":"));
  append_json_string(out, b.id.view());
  out.append(Str(",\"created\":"));
  Buf when;
  append_iso_time(when, b.created_ms);
  append_json_string(out, when.view());
  out.append(Str(",\"created_ms\":"));
  out.decimal_signed(b.created_ms);
  out.append(Str(",\"encoding\":"));
  append_json_string(out, b.encoding.view());
  out.append(Str(",\"mime\":"));
  append_json_string(out, b.mime.view());
  out.append(Str(",\"size\":"));
  out.decimal(b.data.size());
  out.append(Str(",\"source\":"));
  append_json_string(out, b.source.view());
  out.push('}');
}

Result LocalStore::meta(Str id) const {
  const Block* b = find(id);
  if (!b) return Result::nothing();
  Buf out;
  write_meta(out, *b);
  return Result::value(std::move(out));
}

Result LocalStore::get(Str id) const {
  const Block* b = find(id);
  if (!b) return Result::nothing();
  return Result::value(b->data.copy());
}

namespace {

// Compares prefixes so that parameters do not matter: "text/plain;charset=utf-8" still gives
// ".txt". An unlisted type such as "image/gif" gets ".bin".
Str extension_for(Str mime) {
  if (mime.starts_with(Str("audio/wav")) || mime.starts_with(Str("audio/x-wav")) || mime.starts_with(Str("audio/wave")))
    return Str(".wav");
  if (mime.starts_with(Str("image/png"))) return Str(".png");
  if (mime.starts_with(Str("image/jpeg"))) return Str(".jpg");
  if (mime.starts_with(Str("application/cbor"))) return Str(".cbor");
  if (mime.starts_with(Str("application/json"))) return Str(".json");
  if (mime.starts_with(Str("text/"))) return Str(".txt");
  return Str(".bin");
}

void octal(u8* field, size_t width, u64 v) {
  // width - 1 digits and a NUL.
  for (size_t i = width - 1; i-- > 0;) {
    // Digits are filled from the right with leading zeros: 0644 in a field of 8 becomes "0000644"
    // and a NUL. Higher digits that do not fit are dropped.
    field[i] = static_cast<u8>('0' + (v & 7));
    v >>= 3;
  }
  field[width - 1] = 0;
}

// Appends one ustar member: a 512-byte header, the data, and zeros up to the next 512-byte
// boundary.
void tar_member(Buf& out, Str name, Str data, i64 mtime_ms) {
  u8 h[512] = {};
  memcpy(h, name.p, name.n < 100 ? name.n : 100);
  octal(h + 100, 8, 0644);
  octal(h + 108, 8, 0);
  octal(h + 116, 8, 0);
  octal(h + 124, 12, data.n);
  // The field holds whole seconds without a sign, so a time before 1970 is written as 0.
  octal(h + 136, 12, mtime_ms > 0 ? static_cast<u64>(mtime_ms / 1000) : 0);
  // The checksum is defined over the header with its own field read as spaces, so this must come
  // before the sum and after the other fields have their place.
  memset(h + 148, ' ', 8);
  h[156] = '0';
  memcpy(h + 257, "ustar", 6);
  memcpy(h + 263, "00", 2);
  u32 sum = 0;
  for (u8 c : h) sum += c;
  // The field ends as six digits, NUL, space. Six digits suffice: 512 bytes of 255 add up to
  // 130560, which is 377000 in octal.
  octal(h + 148, 7, sum);
  h[155] = ' ';
  out.append(h, 512);
  out.append(data);
  static const u8 zeros[512] = {};
  // Five bytes of data get 507 zeros; data that already fills whole records gets none.
  if (data.n % 512) out.append(zeros, 512 - data.n % 512);
}

}  // namespace

Result LocalStore::export_tar() const {
  // An estimate made before any archive memory is reserved: 1024 for the end marker, and for each
  // block 2048 for two headers and the metadata, the data itself, and 512 for its padding.
  size_t need = 1024;
  for (const Block& b : blocks_) need += 2048 + b.data.size() + 512;
  if (need > kMaxInput) return Result::fail("the archive would be larger than 256 MiB");
  Buf out;
  out.reserve(need);
  for (const Block& b : blocks_) {
    Buf name = b.id.copy();
    name.append(extension_for(b.mime.view()));
    tar_member(out, name.view(), b.data.view(), b.created_ms);
    Buf meta;
    write_meta(meta, b);
    meta.push('\n');
    // Both members of a block begin with its identifier, so data and metadata sort and match by
    // name.
    Buf meta_name = b.id.copy();
    meta_name.append(Str(".meta.json"));
    tar_member(out, meta_name.view(), meta.view(), b.created_ms);
  }
  static const u8 zeros[1024] = {};
  // Two zero records of 512 bytes mark the end of a tar archive.
  out.append(zeros, 1024);
  return Result::value(std::move(out));
}

}  // namespace vunst
