// Records: a value type's JSON members declared once, in a short table,
// from which come its readers (JSON text, URL-encoded forms) and its
// writers (compact and indented).
//
//   // paste.cpp
//   const qy::json::Record<PasteIndex>& index_record() {
//     static const qy::json::Record<PasteIndex> r{"PasteIndex", {
//       qy::json::required("id", &PasteIndex::id),
//       qy::json::with_default("title", &PasteIndex::title),
//       qy::json::optional("description", &PasteIndex::description),
//       qy::json::with_default("size", &PasteIndex::size),
//       qy::json::with_default("kind", &PasteIndex::kind, kind_names),
//     }, qy::json::ArrayForm::prefix};
//     return r;
//   }
//   auto rec = index_record().read(text);      // expected<PasteIndex, string>
//   auto form = paste_record().read_query(body);  // URL-encoded pairs
//   std::string out; index_record().write(value, out);
//   auto peers = read_as<std::vector<MeshPeer>>(text, peer_record());
//
// with_default(name, ptr) keeps the value of a default-constructed T;
// with_default(name, ptr, value) sets `value` when the member is absent;
// custom(name, ptr, presence, CustomFns{read, write}) reads and writes a
// member with functions of its own (they must close every array and object
// they open, also after an error).
//
// Reading an object: names matched exactly, unknown members skipped (still
// checked to be well-formed), a repeated member is "duplicate field `x`",
// a missing required one "missing field `x`", a missing defaulted one takes
// its default, a missing or null optional one is empty. The record may also
// come as an array of its values in declaration order; with
// ArrayForm::exact every value must be there, with ArrayForm::prefix the
// array may stop after the required members, with ArrayForm::fill anywhere
// (the first required member left out is named by its position). Only white space may follow.
// Errors end with " at line L column C".
//
// Member types: std::string, bool, std::uint64_t, std::int64_t, double,
// nlohmann::json, nlohmann::ordered_json, std::pair<A, B> (a two-element
// array), and std::optional, std::vector and std::map<std::string, V> of
// those; a nested record or an enum (Variants) is given as the third
// argument and applies to the innermost type (so a std::vector<Row> member
// takes row_record()). A member may also take its own Codec.
//
// Writing: compact (no white space) or indented, members in declaration
// order, empty optionals as null, maps in name order.
//
// Include this only in the .cpp files that declare records: it is heavy.
// Records are immutable after construction and safe to use from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/json/reader.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"

namespace qy::json {

// ---- codecs: how one value type is read and written -----------------------

template <class V>
class Codec {
 public:
  virtual ~Codec() = default;
  virtual bool read(Reader& r, V& out) const = 0;
  virtual void write(Writer& w, const V& v) const = 0;
  // A form value (already decoded text); returns an error text or nothing.
  virtual std::optional<std::string> read_text(std::string_view text,
                                               V& out) const = 0;
};

template <class V>
using CodecPtr = std::shared_ptr<const Codec<V>>;

// Error texts shared by the codecs.
std::string invalid_type_text(std::string_view text, std::string_view expected);
std::string invalid_length_text(std::size_t n, std::string_view expected);
std::string unknown_variant_text(std::string_view name,
                                 const std::vector<std::string_view>& names);

// Integer and number parsing of form values, with the usual texts ("cannot
// parse integer from empty string", "invalid digit found in string", "number
// too large to fit in target type", …).
std::optional<std::string> parse_u64_text(std::string_view s, std::uint64_t& out);
std::optional<std::string> parse_i64_text(std::string_view s, std::int64_t& out);
std::optional<std::string> parse_f64_text(std::string_view s, double& out);
std::optional<std::string> parse_bool_text(std::string_view s, bool& out);

namespace detail {

template <class V>
struct Builtin;  // specialised below for the built-in value types

template <class V>
class BuiltinCodec final : public Codec<V> {
 public:
  bool read(Reader& r, V& out) const override { return Builtin<V>::read(r, out); }
  void write(Writer& w, const V& v) const override { Builtin<V>::write(w, v); }
  std::optional<std::string> read_text(std::string_view t, V& out) const override {
    return Builtin<V>::read_text(t, out);
  }
};

template <>
struct Builtin<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static std::optional<std::string> read_text(std::string_view t, std::string& out) {
    out.assign(t);
    return std::nullopt;
  }
};
template <>
struct Builtin<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static std::optional<std::string> read_text(std::string_view t, bool& out) {
    return parse_bool_text(t, out);
  }
};
template <>
struct Builtin<std::uint64_t> {
  static bool read(Reader& r, std::uint64_t& out) { return r.read_u64(out); }
  static void write(Writer& w, std::uint64_t v) { w.u64(v); }
  static std::optional<std::string> read_text(std::string_view t, std::uint64_t& out) {
    return parse_u64_text(t, out);
  }
};
template <>
struct Builtin<std::int64_t> {
  static bool read(Reader& r, std::int64_t& out) { return r.read_i64(out); }
  static void write(Writer& w, std::int64_t v) { w.i64(v); }
  static std::optional<std::string> read_text(std::string_view t, std::int64_t& out) {
    return parse_i64_text(t, out);
  }
};
template <>
struct Builtin<double> {
  static bool read(Reader& r, double& out) { return r.read_f64(out); }
  static void write(Writer& w, double v) { w.f64(v); }
  static std::optional<std::string> read_text(std::string_view t, double& out) {
    return parse_f64_text(t, out);
  }
};
template <class J>
struct GenericBuiltin {
  static bool read(Reader& r, J& out) { return r.read_value(out); }
  static void write(Writer& w, const J& v) { w.value(v); }
  static std::optional<std::string> read_text(std::string_view t, J& out) {
    out = std::string(t);
    return std::nullopt;
  }
};
template <>
struct Builtin<nlohmann::json> : GenericBuiltin<nlohmann::json> {};
template <>
struct Builtin<nlohmann::ordered_json> : GenericBuiltin<nlohmann::ordered_json> {};

template <class V>
class OptionalCodec final : public Codec<std::optional<V>> {
 public:
  explicit OptionalCodec(CodecPtr<V> inner) : inner_(std::move(inner)) {}
  bool read(Reader& r, std::optional<V>& out) const override {
    if (r.peek() == Kind::null) {
      out.reset();
      return r.read_null();
    }
    return inner_->read(r, out.emplace());
  }
  void write(Writer& w, const std::optional<V>& v) const override {
    if (v) inner_->write(w, *v);
    else w.null();
  }
  std::optional<std::string> read_text(std::string_view t,
                                       std::optional<V>& out) const override {
    return inner_->read_text(t, out.emplace());
  }

 private:
  CodecPtr<V> inner_;
};

template <class V>
class VectorCodec final : public Codec<std::vector<V>> {
 public:
  explicit VectorCodec(CodecPtr<V> inner) : inner_(std::move(inner)) {}
  bool read(Reader& r, std::vector<V>& out) const override {
    out.clear();
    if (r.peek() != Kind::array) return r.fail_invalid_type("a sequence");
    if (!r.begin_array()) return false;
    while (r.next_element()) {
      if (!inner_->read(r, out.emplace_back())) break;
    }
    return r.end_array();
  }
  void write(Writer& w, const std::vector<V>& v) const override {
    w.begin_array();
    for (const auto& e : v) inner_->write(w, e);
    w.end_array();
  }
  std::optional<std::string> read_text(std::string_view t,
                                       std::vector<V>&) const override {
    return invalid_type_text(t, "a sequence");
  }

 private:
  CodecPtr<V> inner_;
};

template <class V>
class MapCodec final : public Codec<std::map<std::string, V>> {
 public:
  explicit MapCodec(CodecPtr<V> inner) : inner_(std::move(inner)) {}
  bool read(Reader& r, std::map<std::string, V>& out) const override {
    out.clear();
    if (r.peek() != Kind::object) return r.fail_invalid_type("a map");
    if (!r.begin_object()) return false;
    std::string_view key;
    while (r.next_key(key)) {
      // A repeated name replaces the earlier value.
      V& slot = out[std::string(key)];
      slot = V{};
      if (!r.colon() || !inner_->read(r, slot)) break;
    }
    return r.end_object();
  }
  void write(Writer& w, const std::map<std::string, V>& v) const override {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      inner_->write(w, e);
    }
    w.end_object();
  }
  std::optional<std::string> read_text(std::string_view t,
                                       std::map<std::string, V>&) const override {
    return invalid_type_text(t, "a map");
  }

 private:
  CodecPtr<V> inner_;
};

template <class A, class B>
class PairCodec final : public Codec<std::pair<A, B>> {
 public:
  PairCodec(CodecPtr<A> a, CodecPtr<B> b) : a_(std::move(a)), b_(std::move(b)) {}
  bool read(Reader& r, std::pair<A, B>& out) const override {
    constexpr std::string_view expected = "a tuple of size 2";
    if (r.peek() != Kind::array) return r.fail_invalid_type(expected);
    if (!r.begin_array()) return false;
    if (!r.next_element()) {
      if (!r.failed()) r.fail_deferred(invalid_length_text(0, expected));
    } else if (a_->read(r, out.first)) {
      if (!r.next_element()) {
        if (!r.failed()) r.fail_deferred(invalid_length_text(1, expected));
      } else {
        b_->read(r, out.second);
      }
    }
    return r.end_array();
  }
  void write(Writer& w, const std::pair<A, B>& v) const override {
    w.begin_array();
    a_->write(w, v.first);
    b_->write(w, v.second);
    w.end_array();
  }
  std::optional<std::string> read_text(std::string_view t,
                                       std::pair<A, B>&) const override {
    return invalid_type_text(t, "a tuple of size 2");
  }

 private:
  CodecPtr<A> a_;
  CodecPtr<B> b_;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

}  // namespace detail

template <class T>
class Record;
template <class E>
class Variants;

// No nested record or enum: built-in types only.
struct NoLeaf {};

namespace detail {

template <class V, class Leaf>
constexpr bool leaf_applies() {
  if constexpr (std::is_same_v<Leaf, Record<V>> || std::is_same_v<Leaf, Variants<V>>)
    return true;
  else if constexpr (std::is_same_v<Leaf, CodecPtr<V>>)
    return true;
  else
    return false;
}

template <class V, class Leaf>
CodecPtr<V> leaf_codec(const Leaf& leaf);

}  // namespace detail

// The codec for V: optional, vector, map and pair layers around the
// innermost type, which is the leaf (record, enum table or codec) when it
// matches and a built-in type otherwise.
template <class V, class Leaf = NoLeaf>
CodecPtr<V> make_codec(const Leaf& leaf = {}) {
  if constexpr (detail::leaf_applies<V, Leaf>()) {
    return detail::leaf_codec<V>(leaf);
  } else if constexpr (detail::is_optional<V>::value) {
    using X = typename V::value_type;
    return std::make_shared<detail::OptionalCodec<X>>(make_codec<X>(leaf));
  } else if constexpr (detail::is_vector<V>::value) {
    using X = typename V::value_type;
    return std::make_shared<detail::VectorCodec<X>>(make_codec<X>(leaf));
  } else if constexpr (detail::is_string_map<V>::value) {
    using X = typename V::mapped_type;
    return std::make_shared<detail::MapCodec<X>>(make_codec<X>(leaf));
  } else if constexpr (detail::is_pair<V>::value) {
    using A = typename V::first_type;
    using B = typename V::second_type;
    return std::make_shared<detail::PairCodec<A, B>>(make_codec<A>(leaf),
                                                      make_codec<B>(leaf));
  } else {
    static_assert(std::is_same_v<Leaf, NoLeaf> || !std::is_enum_v<V>,
                  "an enum member needs its Variants table");
    return std::make_shared<detail::BuiltinCodec<V>>();
  }
}

// ---- enums ---------------------------------------------------------------

// An enum written as the JSON string of its variant's name; other names are
// "unknown variant `x`, expected …".
template <class E>
class Variants {
 public:
  Variants(std::initializer_list<std::pair<std::string_view, E>> table)
      : table_(table) {
    for (const auto& [n, e] : table_) names_.push_back(n);
  }
  bool read(Reader& r, E& out) const {
    if (r.peek() != Kind::string) {
      if (r.peek() == Kind::end) return r.read_null();  // EOF text
      return r.fail_next("expected value");
    }
    std::string_view s;
    if (!r.read_string_view(s)) return false;
    if (auto e = find(s)) {
      out = *e;
      return true;
    }
    return r.fail_here(unknown_variant_text(s, names_));
  }
  void write(Writer& w, E v) const { w.string(name(v)); }
  std::optional<std::string> read_text(std::string_view t, E& out) const {
    if (auto e = find(t)) {
      out = *e;
      return std::nullopt;
    }
    return unknown_variant_text(t, names_);
  }
  std::optional<E> find(std::string_view s) const {
    for (const auto& [n, e] : table_)
      if (n == s) return e;
    return std::nullopt;
  }
  std::string_view name(E v) const {
    for (const auto& [n, e] : table_)
      if (e == v) return n;
    return {};
  }

 private:
  std::vector<std::pair<std::string_view, E>> table_;
  std::vector<std::string_view> names_;
};

// ---- members -------------------------------------------------------------

enum class Presence { required, with_default, optional };

template <class T>
class MemberOps {
 public:
  virtual ~MemberOps() = default;
  virtual bool read(Reader& r, T& obj) const = 0;
  virtual void write(Writer& w, const T& obj) const = 0;
  virtual std::optional<std::string> read_text(std::string_view t, T& obj) const = 0;
  // Called when the member is absent and not required.
  virtual void set_absent(T& obj) const = 0;
};

template <class T>
struct Member {
  std::string_view name;
  Presence presence;
  std::shared_ptr<const MemberOps<T>> ops;
};

namespace detail {

template <class T, class M>
class FieldOps final : public MemberOps<T> {
 public:
  FieldOps(M T::*ptr, CodecPtr<M> codec, std::optional<M> dflt)
      : ptr_(ptr), codec_(std::move(codec)), default_(std::move(dflt)) {}
  bool read(Reader& r, T& obj) const override { return codec_->read(r, obj.*ptr_); }
  void write(Writer& w, const T& obj) const override { codec_->write(w, obj.*ptr_); }
  std::optional<std::string> read_text(std::string_view t, T& obj) const override {
    return codec_->read_text(t, obj.*ptr_);
  }
  void set_absent(T& obj) const override {
    if (default_) obj.*ptr_ = *default_;
  }

 private:
  M T::*ptr_;
  CodecPtr<M> codec_;
  std::optional<M> default_;
};

template <class T, class M>
Member<T> field(std::string_view name, Presence p, M T::*ptr, CodecPtr<M> codec,
                std::optional<M> dflt = std::nullopt) {
  return Member<T>{name, p,
                   std::make_shared<FieldOps<T, M>>(ptr, std::move(codec), std::move(dflt))};
}

}  // namespace detail

// A member that must be present when reading.
template <class T, class M, class Leaf = NoLeaf>
Member<T> required(std::string_view name, M T::*ptr, const Leaf& leaf = {}) {
  return detail::field(name, Presence::required, ptr, make_codec<M>(leaf));
}

// A member that keeps the value it has in a default-constructed T when
// absent.
template <class T, class M>
Member<T> with_default(std::string_view name, M T::*ptr) {
  return detail::field(name, Presence::with_default, ptr, make_codec<M>());
}
template <class T, class M, class Leaf>
  requires(!std::is_convertible_v<const Leaf&, M>)
Member<T> with_default(std::string_view name, M T::*ptr, const Leaf& leaf) {
  return detail::field(name, Presence::with_default, ptr, make_codec<M>(leaf));
}
// … or that takes `value` when absent.
template <class T, class M, class D>
  requires std::is_convertible_v<const D&, M>
Member<T> with_default(std::string_view name, M T::*ptr, const D& value) {
  return detail::field(name, Presence::with_default, ptr, make_codec<M>(),
                       std::optional<M>(M(value)));
}
template <class T, class M, class Leaf>
Member<T> with_default_value(std::string_view name, M T::*ptr, M value,
                             const Leaf& leaf) {
  return detail::field(name, Presence::with_default, ptr, make_codec<M>(leaf),
                       std::optional<M>(std::move(value)));
}

// A std::optional member: absent or null reads as empty, written as null.
template <class T, class M, class Leaf = NoLeaf>
Member<T> optional(std::string_view name, M T::*ptr, const Leaf& leaf = {}) {
  static_assert(detail::is_optional<M>::value, "optional members are std::optional");
  return detail::field(name, Presence::optional, ptr, make_codec<M>(leaf));
}

// A member with its own reading and writing functions (form values are
// refused as `expected` unless read_text is given).
template <class M>
struct CustomFns {
  bool (*read)(Reader&, M&) = nullptr;
  void (*write)(Writer&, const M&) = nullptr;
  std::optional<std::string> (*read_text)(std::string_view, M&) = nullptr;
  std::string_view expected = "a value";
};

template <class M>
CodecPtr<M> custom_codec(CustomFns<M> fns) {
  class FnCodec final : public Codec<M> {
   public:
    explicit FnCodec(CustomFns<M> f) : f_(f) {}
    bool read(Reader& r, M& out) const override { return f_.read(r, out); }
    void write(Writer& w, const M& v) const override { f_.write(w, v); }
    std::optional<std::string> read_text(std::string_view t, M& out) const override {
      if (f_.read_text) return f_.read_text(t, out);
      return invalid_type_text(t, f_.expected);
    }

   private:
    CustomFns<M> f_;
  };
  return std::make_shared<FnCodec>(fns);
}

template <class T, class M>
Member<T> custom(std::string_view name, M T::*ptr, Presence p, CustomFns<M> fns) {
  return detail::field(name, p, ptr, custom_codec(fns));
}

// ---- records -------------------------------------------------------------

// Whether the array form may stop before the last value:
//   exact   every value must be there;
//   prefix  it may stop after the last required member, the rest take
//           their defaults;
//   fill    it may stop anywhere; the optional members after the end take
//           their defaults and the first required one among them is
//           "invalid length N" with N its own position.
enum class ArrayForm { exact, prefix, fill };

namespace detail {
// Shared, non-template parts of record reading (record.cpp).
int find_member(const std::vector<std::string_view>& names, std::string_view key);
std::string duplicate_field_text(std::string_view name);
std::string missing_field_text(std::string_view name);
}  // namespace detail

template <class T>
class Record {
 public:
  Record(std::string name, std::initializer_list<Member<T>> members,
         ArrayForm form = ArrayForm::exact)
      : name_(std::move(name)),
        expected_("struct " + name_),
        members_(members),
        form_(form) {
    if (members_.size() > 64) {
      std::fputs("qy::json::Record: more than 64 members\n", stderr);
      std::abort();
    }
    for (const auto& m : members_) names_.push_back(m.name);
    expected_len_ = expected_ + " with " + std::to_string(members_.size()) + " elements";
  }

  const std::string& name() const { return name_; }

  // One JSON document holding the record.
  std::expected<T, std::string> read(std::string_view text) const {
    Reader r(text);
    T v{};
    if (!read(r, v) || !r.finish()) return std::unexpected(r.error());
    return v;
  }
  // The same, telling a text that is not JSON from JSON that does not fit
  // the record, and naming the member where reading stopped.
  std::expected<T, ReadFailure> read_tracked(std::string_view text) const {
    Reader r(text);
    r.track_path();
    T v{};
    if (!read(r, v) || !r.finish()) {
      const std::string& message = r.error();
      return std::unexpected(ReadFailure{r.data_error(), r.error_path(), message});
    }
    return v;
  }
  // One JSON document holding an array of records.
  std::expected<std::vector<T>, std::string> read_list(std::string_view text) const {
    Reader r(text);
    std::vector<T> v;
    if (!list_codec()->read(r, v) || !r.finish()) return std::unexpected(r.error());
    return v;
  }

  // URL-encoded form pairs (names and values already decoded).
  std::expected<T, std::string> read_form(const qy::text::FormPairs& pairs) const {
    T v{};
    std::uint64_t seen = 0;
    for (const auto& [k, val] : pairs) {
      int i = detail::find_member(names_, k);
      if (i < 0) continue;
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (seen & bit) return std::unexpected(detail::duplicate_field_text(names_[i]));
      seen |= bit;
      if (auto e = members_[i].ops->read_text(val, v)) return std::unexpected(*e);
    }
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (seen & (std::uint64_t{1} << i)) continue;
      if (members_[i].presence == Presence::required)
        return std::unexpected(detail::missing_field_text(names_[i]));
      members_[i].ops->set_absent(v);
    }
    return v;
  }
  // A raw form body or query string.
  std::expected<T, std::string> read_query(std::string_view urlencoded) const {
    return read_form(qy::text::parse_form(urlencoded));
  }

  // Reads the record at the reader's position (object or array form).
  bool read(Reader& r, T& out) const {
    const Kind k = r.peek();
    if (k == Kind::object) return read_object(r, out);
    if (k == Kind::array) return read_array(r, out);
    return r.fail_invalid_type(expected_);
  }

  void write(Writer& w, const T& v) const {
    w.begin_object();
    for (const auto& m : members_) {
      w.key(m.name);
      m.ops->write(w, v);
    }
    w.end_object();
  }
  void write(const T& v, std::string& out, Style style = Style::compact) const {
    Writer w(out, style);
    write(w, v);
  }
  std::string write(const T& v, Style style = Style::compact) const {
    std::string out;
    write(v, out, style);
    return out;
  }
  std::string write_pretty(const T& v) const { return write(v, Style::pretty); }
  std::string write_list(const std::vector<T>& v, Style style = Style::compact) const {
    std::string out;
    Writer w(out, style);
    list_codec()->write(w, v);
    return out;
  }

  // The record as a generic value (object members then sorted by name).
  nlohmann::json to_generic(const T& v) const;

 private:
  bool read_object(Reader& r, T& out) const {
    if (!r.begin_object(expected_)) return false;
    std::uint64_t seen = 0;
    std::string_view key;
    bool ok = true;
    while (r.next_key(key)) {
      const int i = detail::find_member(names_, key);
      if (i < 0) {
        if (!r.colon() || !r.skip_value()) break;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (seen & bit) {
        r.fail_deferred(detail::duplicate_field_text(names_[i]));
        break;
      }
      seen |= bit;
      if (!r.colon() || !members_[i].ops->read(r, out)) break;
    }
    if (r.failed()) ok = false;
    for (std::size_t i = 0; ok && i < members_.size(); ++i) {
      if (seen & (std::uint64_t{1} << i)) continue;
      if (members_[i].presence == Presence::required) {
        r.fail_deferred(detail::missing_field_text(names_[i]));
        ok = false;
      } else {
        members_[i].ops->set_absent(out);
      }
    }
    return r.end_object() && ok;
  }

  bool read_array(Reader& r, T& out) const {
    if (!r.begin_array(expected_)) return false;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (!r.next_element()) {
        if (r.failed()) break;
        // The array stopped early.
        if (form_ == ArrayForm::fill) {
          std::size_t j = i;
          for (; j < members_.size() && members_[j].presence != Presence::required; ++j)
            members_[j].ops->set_absent(out);
          if (j < members_.size()) r.fail_deferred(invalid_length_text(j, expected_len_));
          break;
        }
        bool short_ok = form_ == ArrayForm::prefix;
        for (std::size_t j = i; short_ok && j < members_.size(); ++j)
          if (members_[j].presence == Presence::required) short_ok = false;
        if (!short_ok) {
          r.fail_deferred(invalid_length_text(i, expected_len_));
          break;
        }
        for (std::size_t j = i; j < members_.size(); ++j) members_[j].ops->set_absent(out);
        break;
      }
      if (!members_[i].ops->read(r, out)) break;
    }
    return r.end_array() && !r.failed();
  }

  CodecPtr<std::vector<T>> list_codec() const {
    return make_codec<std::vector<T>>(*this);
  }

  std::string name_;
  std::string expected_;
  std::string expected_len_;
  std::vector<Member<T>> members_;
  std::vector<std::string_view> names_;
  ArrayForm form_;
};

namespace detail {

template <class R>
class RecordCodec final : public Codec<R> {
 public:
  explicit RecordCodec(const Record<R>& rec) : rec_(rec) {}
  bool read(Reader& r, R& out) const override { return rec_.read(r, out); }
  void write(Writer& w, const R& v) const override { rec_.write(w, v); }
  std::optional<std::string> read_text(std::string_view t, R&) const override {
    return invalid_type_text(t, "struct " + rec_.name());
  }

 private:
  const Record<R>& rec_;
};

template <class E>
class VariantsCodec final : public Codec<E> {
 public:
  explicit VariantsCodec(const Variants<E>& v) : v_(v) {}
  bool read(Reader& r, E& out) const override { return v_.read(r, out); }
  void write(Writer& w, const E& v) const override { v_.write(w, v); }
  std::optional<std::string> read_text(std::string_view t, E& out) const override {
    return v_.read_text(t, out);
  }

 private:
  const Variants<E>& v_;
};

template <class V, class Leaf>
CodecPtr<V> leaf_codec(const Leaf& leaf) {
  if constexpr (std::is_same_v<Leaf, Record<V>>)
    return std::make_shared<RecordCodec<V>>(leaf);
  else if constexpr (std::is_same_v<Leaf, Variants<V>>)
    return std::make_shared<VariantsCodec<V>>(leaf);
  else
    return leaf;
}

}  // namespace detail

template <class T>
nlohmann::json Record<T>::to_generic(const T& v) const {
  const std::string text = write(v);
  Reader r(text);
  nlohmann::json j;
  r.read_value(j);
  return j;
}

// Reading and writing any supported type as a whole document, e.g.
// read_as<std::vector<BlockEntry>>(text, block_entry_record()).
template <class V, class Leaf = NoLeaf>
std::expected<V, std::string> read_as(std::string_view text, const Leaf& leaf = {}) {
  Reader r(text);
  V v{};
  if (!make_codec<V>(leaf)->read(r, v) || !r.finish()) return std::unexpected(r.error());
  return v;
}
template <class V, class Leaf = NoLeaf>
std::string write_as(const V& v, const Leaf& leaf = {}, Style style = Style::compact) {
  std::string out;
  Writer w(out, style);
  make_codec<V>(leaf)->write(w, v);
  return out;
}

}  // namespace qy::json
