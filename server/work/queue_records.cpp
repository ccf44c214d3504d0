/*
 * Describes how the queue's items and build runs are read from and written to JSON lines, with one
 * table of members for each type. The read and write functions at the end hand their line or value
 * to these tables, which are built at first use and shared from then on. The 32-bit numbers go
 * through a codec that reads 64 bits and checks the range, and an item's last run is read with the
 * run's own table.
 */
#include "server/work/queue_records.hpp"

#include <limits>

#include <fmt/format.h>

#include "lib/json/record.hpp"

namespace j = qy::json;

namespace quillory::priority {

namespace {

// A 32-bit integer member: read as a 64-bit one, then refused when it does
// not fit, with the reader's "invalid value" text.
template <class N, class Wide>
class NarrowCodec final : public j::Codec<N> {
 public:
  // name_ is a view, so the name must outlive the codec; the string literals passed below do.
  explicit NarrowCodec(std::string_view name) : name_(name) {}
  bool read(j::Reader& r, N& out) const override {
    Wide v{};
    bool ok;
    if constexpr (std::is_signed_v<N>) ok = r.read_i64(v, name_);
    else ok = r.read_u64(v, name_);
    if (!ok) return false;
    // For i32, 2147483647 passes and 2147483648 is refused rather than wrapped to a negative
    // number; for u32 the first refused value is 4294967296. The bounds are widened first so that
    // both sides compare in one type.
    if (v < static_cast<Wide>(std::numeric_limits<N>::min()) || v > static_cast<Wide>(std::numeric_limits<N>::max()))
      return r.fail_here(fmt::format("invalid value: integer `{}`, expected {}", v, name_));
    out = static_cast<N>(v);
    return true;
  }
  void write(j::Writer& w, const N& v) const override {
    if constexpr (std::is_signed_v<N>) w.i64(v);
    else w.u64(v);
  }
  // Gives the invalid_type_text message whatever the text is and leaves the number untouched.
  std::optional<std::string> read_text(std::string_view t, N&) const override {
    return j::invalid_type_text(t, name_);
  }

 private:
  std::string_view name_;
};

// The codec holds nothing but its name and its methods are const, so one instance can serve every
// record and thread.
j::CodecPtr<std::int32_t> i32_codec() {
  static const auto c = std::make_shared<NarrowCodec<std::int32_t, std::int64_t>>("i32");
  return c;
}
j::CodecPtr<std::uint32_t> u32_codec() {
  static const auto c = std::make_shared<NarrowCodec<std::uint32_t, std::uint64_t>>("u32");
  return c;
}

}  // namespace

const j::Record<RunRecord>& run_record_record() {
  static const j::Record<RunRecord> r{"RunRecord",
                                      {
                                          j::with_default("id", &RunRecord::id),
                                          j::required("state", &RunRecord::state),
                                          j::with_default("started_at", &RunRecord::started_at),
                                          j::optional("finished_at", &RunRecord::finished_at),
                                          j::with_default("source", &RunRecord::source),
                                          j::with_default("recipe", &RunRecord::recipe),
                                          j::with_default("command", &RunRecord::command),
                                          j::optional("exit_code", &RunRecord::exit_code, i32_codec()),
                                          j::with_default("duration_ms", &RunRecord::duration_ms),
                                          j::optional("log", &RunRecord::log),
                                          j::optional("message", &RunRecord::message),
                                      },
                                      j::ArrayForm::fill};
  return r;
}

// Going through run_record_record() makes sure the run's table is built before this one refers to
// it. A new member added as required would make the lines already in scan.jsonl unreadable; task
// takes a default instead.
const j::Record<Item>& item_record() {
  static const j::Record<Item> r{"Item",
                                 {
                                     j::required("id", &Item::id),
                                     j::required("title", &Item::title),
                                     j::required("filename", &Item::filename),
                                     j::optional("cid", &Item::cid),
                                     j::required("timestamp", &Item::timestamp),
                                     j::required("links", &Item::links, links_record()),
                                     j::required("priority", &Item::priority, u32_codec()),
                                     j::required("state", &Item::state),
                                     j::optional("reviewer", &Item::reviewer),
                                     j::optional("note", &Item::note),
                                     j::optional("decided_at", &Item::decided_at),
                                     j::required("runs", &Item::runs),
                                     j::optional("last_run", &Item::last_run, run_record_record()),
                                     j::with_default("task", &Item::task),
                                 }};
  return r;
}

std::expected<RunRecord, std::string> read_run_record(std::string_view line) {
  return run_record_record().read(line);
}
std::expected<Item, std::string> read_item(std::string_view line) { return item_record().read(line); }
// Ending the line is left to the caller: the scan adds the newline itself.
std::string write_item(const Item& item) { return item_record().write(item); }

}  // namespace quillory::priority
