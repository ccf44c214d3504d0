// Text codecs of the pad: identifiers, Morse, DTMF lists, data URLs,
// Base64 and numbers-station groups.
#include "server/reading/pad/codec.hpp"
#include "server/reading/pad/pad.hpp"
#include "server/reading/pad/text_codecs.hpp"

namespace vunst {

namespace {

struct MorseCode {
  char c;
  const char* code;
};

// Read in both directions, by character in morse_of and by code in char_of. Each code must stay
// unique, since char_of takes the first match, and letters stand in upper case only.
constexpr MorseCode kMorse[] = {
    {'A', ".-"},     {'B', "-..."},   {'C', "-.-."},   {'D', "-.."},    {'E', "."},       {'F', "..-."},
    {'G', "--."},    {'H', "...."},   {'I', ".."},     {'J', ".---"},   {'K', "-.-"},     {'L', ".-.."},
    {'M', "--"},     {'N', "-."},     {'O', "---"},    {'P', ".--."},   {'Q', "--.-"},    {'R', ".-."},
    {'S', "..."},    {'T', "-"},      {'U', "..-"},    {'V', "...-"},   {'W', ".--"},     {'X', "-..-"},
    {'Y', "-.--"},   {'Z', "--.."},   {'0', "-----"},  {'1', ".----"},  {'2', "..---"},   {'3', "...--"},
    {'4', "....-"},  {'5', "....."},  {'6', "-...."},  {'7', "--..."},  {'8', "---.."},   {'9', "----."},
    {'.', ".-.-.-"}, {',', "--..--"}, {'?', "..--.."}, {'\'', ".----."}, {'!', "-.-.--"}, {'/', "-..-."},
    {'(', "-.--."},  {')', "-.--.-"}, {'&', ".-..."},  {':', "---..."}, {';', "-.-.-."},  {'=', "-...-"},
    {'+', ".-.-."},  {'-', "-....-"}, {'_', "..--.-"}, {'"', ".-..-."}, {'$', "...-..-"}, {'@', ".--.-."},
};

// Folds lower case before the search. A character without a code is sent as a question mark, not
// left out.
const char* morse_of(u8 c) {
  if (c >= 'a' && c <= 'z') c = static_cast<u8>(c - 'a' + 'A');
  for (const auto& m : kMorse)
    if (static_cast<u8>(m.c) == c) return m.code;
  return "..--..";  // "?"
}

// Needs the whole code to match, so an unknown or garbled group gives "?".
char char_of(Str code) {
  for (const auto& m : kMorse)
    if (Str(m.code, strlen(m.code)) == code) return m.c;
  return '?';
}

// The next UTF-8 character of s at i (one byte for ASCII and bad bytes).
size_t char_len(Str s, size_t i) {
  u8 c = s[i];
  // The length comes from the first byte alone. A stray continuation byte (0x80 to 0xBF) or a
  // sequence cut off by the end counts as one byte, so the caller always moves on and stays inside
  // the text.
  size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return i + len <= s.n ? len : 1;
}

}  // namespace

// Reports letters and the gaps between them to the callback, with no gap before the first or after
// the last. " a  b " gives a letter, a word gap and a letter. The code pointer is null for gaps.
void morse_walk(Str text, void (*on)(void*, MorseEvent, const char*), void* ctx) {
  bool pending_word = false, any = false;
  for (size_t i = 0; i < text.n;) {
    size_t len = char_len(text, i);
    u8 c = text[i];
    i += len;
    if (len == 1 && is_ascii_space(c)) {
      // White space before the first letter opens no gap, and a run of it counts once. At the end
      // of the text the flag is never used.
      pending_word = any;
      continue;
    }
    if (any) on(ctx, pending_word ? MorseEvent::word_gap : MorseEvent::letter_gap, nullptr);
    pending_word = false;
    any = true;
    // A character of several bytes has no entry in the table, so it becomes one question mark and
    // not one for each byte.
    on(ctx, MorseEvent::letter, len == 1 ? morse_of(c) : "..--..");
  }
}

Result op_cid(Str text) { return Result::value(cid_of(text)); }
Result op_sha256(Str text) { return Result::value(sha256_hex(text)); }

Result to_morse(Str text) {
  Buf out;
  // The lambda captures nothing, so it converts to the plain function pointer; the output buffer
  // travels through ctx instead.
  morse_walk(
      text,
      [](void* ctx, MorseEvent e, const char* code) {
        Buf& o = *static_cast<Buf*>(ctx);
        if (e == MorseEvent::letter) o.append(code, strlen(code));
        else o.append(e == MorseEvent::word_gap ? Str(" / ") : Str(" "));
      },
      &out);
  if (out.size() > kMaxOutput) return Result::fail("Morse code larger than 16 MiB");
  return Result::value(std::move(out));
}

// Splits at white space and word marks and looks up each group: "... / ---" gives "S O".
Result from_morse(Str code) {
  Buf out;
  size_t i = 0;
  bool need_space = false;
  while (i < code.n) {
    while (i < code.n && is_ascii_space(code[i])) ++i;
    if (i >= code.n) break;
    if (code[i] == '/' || code[i] == '|') {
      ++i;
      // The space is only noted here and written before the next letter, so leading, repeated and
      // trailing marks leave no stray spaces.
      need_space = !out.empty();
      continue;
    }
    size_t start = i;
    while (i < code.n && !is_ascii_space(code[i]) && code[i] != '/' && code[i] != '|') ++i;
    Str token = code.sub(start, i - start);
    // Accept the typographic dot and dashes people paste.
    Buf norm;
    // The dot takes two bytes and the dashes three, hence the extra steps of k. Anything else
    // becomes "x", which is in no code, so the whole group reads as "?".
    for (size_t k = 0; k < token.n; ++k) {
      if (token[k] == '.' || token[k] == '-' || token[k] == '_') norm.push(token[k] == '_' ? '-' : token[k]);
      else if (token.sub(k).starts_with(Str("\xC2\xB7"))) norm.push('.'), ++k;       // ·
      else if (token.sub(k).starts_with(Str("\xE2\x80\x93")) || token.sub(k).starts_with(Str("\xE2\x80\x94")))
        norm.push('-'), k += 2;                                                  // – —
      else norm.push('x');
    }
    if (need_space) out.push(' ');
    need_space = false;
    out.push(static_cast<u8>(char_of(norm.view())));
  }
  return Result::value(std::move(out));
}

bool dtmf_key(u8 c, char& key) {
  // The position gives the key, starting at 2: "PQRS" is at index 5, so S is on key 7.
  static constexpr const char* letters[] = {"ABC", "DEF", "GHI", "JKL", "MNO", "PQRS", "TUV", "WXYZ"};
  if ((c >= '0' && c <= '9') || c == '*' || c == '#') return key = static_cast<char>(c), true;
  if (c >= 'a' && c <= 'z') c = static_cast<u8>(c - 'a' + 'A');
  // The letter range is tested as well because strchr also finds a zero byte, at the end of the
  // string. key is left unset when the answer is false.
  for (int k = 0; k < 8; ++k)
    if (strchr(letters[k], c) && c >= 'A' && c <= 'Z') return key = static_cast<char>('2' + k), true;
  return false;
}

void dtmf_freqs(char key, int& low, int& high) {
  // The keypad row by row, four keys to a row, so the index gives both tones: "5" is at 5, row 1
  // and column 1, which is 770 and 1336 Hz.
  static constexpr const char* pad = "123A456B789C*0#D";
  static constexpr int rows[] = {697, 770, 852, 941}, cols[] = {1209, 1336, 1477, 1633};
  const char* at = strchr(pad, key);
  int i = at ? static_cast<int>(at - pad) : 0;
  low = rows[i / 4];
  high = cols[i % 4];
}

// Writes one line for each character. "h" is on key 4 and gives "H", the key, and 770 + 1209 Hz.
Result to_dtmf_freqs(Str text) {
  Buf out;
  for (size_t i = 0; i < text.n;) {
    size_t len = char_len(text, i);
    Str ch = text.sub(i, len);
    i += len;
    if (!out.empty()) out.push('\n');
    char key;
    if (len == 1 && is_ascii_space(ch[0])) {
      out.append(Str("\xE2\x90\xA3 \xE2\x86\x92 pause"));  // ␣ → pause
    } else if (len == 1 && dtmf_key(ch[0], key)) {
      int low, high;
      dtmf_freqs(key, low, high);
      out.push(ch[0] >= 'a' && ch[0] <= 'z' ? static_cast<u8>(ch[0] - 32) : ch[0]);
      out.append(Str(" \xE2\x86\x92 "));
      out.push(static_cast<u8>(key));
      out.append(Str(": "));
      out.decimal(static_cast<u64>(low));
      out.append(Str(" + "));
      out.decimal(static_cast<u64>(high));
      out.append(Str(" Hz"));
    } else {
      // Bytes that are not UTF-8 are shown as "?" so that the list itself stays valid text.
      out.append(valid_utf8(ch) ? ch : Str("?"));
      out.append(Str(" \xE2\x86\x92 no key"));
    }
    // One input byte grows into a whole line, so the limit is checked as the list grows and not
    // only at the end.
    if (out.size() > kMaxOutput) return Result::fail("DTMF list larger than 16 MiB");
  }
  return Result::value(std::move(out));
}

Result to_data_url(Str text, Str mime) {
  mime = mime.trimmed();
  if (mime.empty()) mime = Str("text/plain;charset=utf-8");
  // A comma in the type would end the header early when the URL is read back, and quotes or angle
  // brackets would break it inside markup.
  for (size_t i = 0; i < mime.n; ++i)
    if (mime[i] <= 0x20 || mime[i] >= 0x7F || mime[i] == ',' || mime[i] == '"' || mime[i] == '\'' ||
        mime[i] == '<' || mime[i] == '>')
      return Result::fail("MIME type may hold no space, comma, quote or non-ASCII character");
  if (text.n > kMaxOutput) return Result::fail("text larger than 16 MiB");
  Buf out(Str("data:"));
  out.append(mime);
  out.append(Str(";base64,"));
  append_base64(out, text);
  return Result::value(std::move(out));
}

namespace {

// Only s is folded to lower case, so the prefix has to be given in lower case.
bool iequal_prefix(Str s, Str prefix) {
  if (s.n < prefix.n) return false;
  for (size_t i = 0; i < prefix.n; ++i) {
    u8 a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<u8>(a + 32);
    if (a != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Result from_data_url(Str url) {
  url = url.trimmed();
  if (!iequal_prefix(url, Str("data:"))) return Result::nothing();
  size_t comma = url.find(',');
  // find answers the length of the text when there is no comma.
  if (comma == url.n) return Result::nothing();
  Str meta = url.sub(5, comma - 5), body = url.sub(comma + 1);
  Buf bytes;
  // The marker counts only at the end of the header, and ";base64" is 7 bytes long.
  // "data:text/plain;base64,aGk=" gives "hi", while "data:,a%20b" has no marker and is
  // percent-decoded to "a b".
  bool base64 = meta.n >= 7 && iequal_prefix(meta.sub(meta.n - 7), Str(";base64"));
  if (base64 ? !decode_base64(body, bytes) : !percent_decode(body, bytes)) return Result::nothing();
  if (bytes.size() > kMaxOutput) return Result::fail("decoded text larger than 16 MiB");
  // The answer is text, so a URL that carries other bytes, such as a picture, gives nothing and
  // not an error.
  if (!valid_utf8(bytes.view())) return Result::nothing();
  return Result::value(std::move(bytes));
}

Result to_base64(Str text) {
  if (text.n > kMaxOutput) return Result::fail("text larger than 16 MiB");
  Buf out;
  append_base64(out, text);
  return Result::value(std::move(out));
}

// Text that decodes to bytes outside UTF-8 counts as not being Base64 text and gives nothing, just
// like a bad character.
Result from_base64(Str text) {
  Buf bytes;
  if (!decode_base64(text.trimmed(), bytes) || !valid_utf8(bytes.view())) return Result::nothing();
  if (bytes.size() > kMaxOutput) return Result::fail("decoded text larger than 16 MiB");
  return Result::value(std::move(bytes));
}

// Each byte becomes three decimal digits, regrouped in fives and filled up with nines: "hi" is 104
// 105, then 9999, so "10410 59999". Three digits and the spaces stay under four characters a byte
// for long text, which the size check uses.
Result to_number_groups(Str text) {
  if (text.n * 4 > kMaxOutput) return Result::fail("digit groups larger than 16 MiB");
  Buf digits;
  for (size_t i = 0; i < text.n; ++i) {
    u8 b = text[i];
    digits.push(static_cast<u8>('0' + b / 100));
    digits.push(static_cast<u8>('0' + b / 10 % 10));
    digits.push(static_cast<u8>('0' + b % 10));
  }
  while (digits.size() % 5) digits.push('9');
  Buf out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && i % 5 == 0) out.push(' ');
    out.push(digits[i]);
  }
  return Result::value(std::move(out));
}

Result from_number_groups(Str groups) {
  Buf out;
  int have = 0, value = 0;
  for (size_t i = 0; i < groups.n; ++i) {
    u8 c = groups[i];
    // Skips spaces and anything else that is not a digit, so the grouping does not matter and
    // other separators work too.
    if (c < '0' || c > '9') continue;
    value = value * 10 + (c - '0');
    // Digits left over at the end, fewer than three, are dropped. This covers padding of one or
    // two nines.
    if (++have < 3) continue;
    // No byte is above 255, so 999 marks the end. For "10410 59999" the values are 104, 105 and
    // 999, and reading stops after "hi".
    if (value > 255) break;  // the padding
    out.push(static_cast<u8>(value));
    have = value = 0;
  }
  return Result::value(std::move(out));
}

}  // namespace vunst
