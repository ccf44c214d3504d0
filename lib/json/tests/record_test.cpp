// Declared records: writing, round trips, nesting, enums, maps, custom
// members, defaults and form values.
#include <map>

#include <gtest/gtest.h>

#include "lib/json/record.hpp"
#include "lib/json/tests/records_fixture.hpp"

namespace qy::json::testing {
namespace {

// Exercises records, tables that tie JSON member names to struct fields, by reading text into a
// struct, writing it back and comparing. Each struct declared here comes with a function returning
// its one static Record, and an outer record is handed the records or variant tables of its
// members. Input arrives as an object, an array by position, a list or form text; failures come
// back as a message, with a position for JSON and without one for form text. This helper folds
// such a result into ok or that message.
template <class T>
std::string outcome(const std::expected<T, std::string>& r) {
  return r ? "ok" : r.error();
}

TEST(Record, IndexWritesAllMembersInOrder) {
  // Only id is present, so the other members take their defaults. Writing leaves none of them out:
  // unset optionals become null and empty lists [].
  auto r = index_record().read(R"({"id":"p1"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(index_record().write(*r),
            R"({"id":"p1","title":"","author":"","client":"","user_agent":"",)"
            R"("description":null,"keywords":[],"cid":"","witness":"","timestamp":"",)"
            R"("filename":"","ngrams":[],"ipfs_cid":null,"reply_to":null,"size":0,)"
            R"("uucp_path":"","root":null})");
}

TEST(Record, SampleRoundTripsByteForByte) {
  const std::string line =
      R"({"id":"20250102_030405_ab","title":"Tab\there \"q\" \u00e9","author":"ann",)"
      R"("client":"cli","user_agent":"ua/1","description":"d\n2","keywords":["a","b"],)"
      R"("cid":"bafy","witness":"0f","timestamp":"20250102_030405","filename":"f.txt",)"
      R"("ngrams":[["a b",2],["c",18446744073709551615]],"ipfs_cid":"Qm","reply_to":null,)"
      R"("size":42,"uucp_path":"/s/f.txt","root":"r1"})";
  auto r = index_record().read(line);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->title, "Tab\there \"q\" \xc3\xa9");
  EXPECT_EQ(r->ngrams[1].second, UINT64_MAX);
  const std::string out = index_record().write(*r);
  // \u00e9 comes back as UTF-8, everything else byte for byte.
  std::string want = line;
  want.replace(want.find("\\u00e9"), 6, "\xc3\xa9");
  EXPECT_EQ(out, want);
  auto again = index_record().read(out);
  ASSERT_TRUE(again);
  EXPECT_EQ(index_record().write(*again), out);
}

TEST(Record, ArrayFormPrefixAndExact) {
  // Elements fill members by position. Two are enough here, and the tail, size among it, keeps its
  // defaults. In the second array a null leaves an optional unset without shifting the elements
  // after it.
  auto idx = index_record().read(R"(["p1","T"])");
  ASSERT_TRUE(idx) << idx.error();
  EXPECT_EQ(idx->title, "T");
  EXPECT_EQ(idx->size, 0u);
  auto paste = paste_record().read(R"(["c",null,"t",null,["k"],"r"])");
  ASSERT_TRUE(paste) << paste.error();
  EXPECT_EQ(*paste->content, "c");
  EXPECT_FALSE(paste->cid);
  EXPECT_EQ((*paste->keywords)[0], "k");
  EXPECT_EQ(*paste->reply_to, "r");
}

// The fill form: an optional member before a required one takes its
// default, and the required one is named by its own position.
struct Attached {
  std::string id, title;
  std::optional<std::string> cid;
  std::string reason;
};
// The static is built at the first call and shared from then on, so one record can refer to
// another whatever the order of use. The list order gives each member its array position, and the
// list length is the 4 in the messages.
const Record<Attached>& attached_record() {
  static const Record<Attached> r{"Post",
                                  {
                                      required("id", &Attached::id),
                                      required("title", &Attached::title),
                                      optional("cid", &Attached::cid),
                                      required("reason", &Attached::reason),
                                  },
                                  ArrayForm::fill};
  return r;
}

TEST(Record, ArrayFormFillNamesTheFirstMissingRequiredMember) {
  // The length reported is the position, from 0, of the first required member without a value, not
  // the number of elements given. With id1 and Title present, cid at 2 takes its default and
  // reason at 3 is missing, hence invalid length 3. A fifth element is refused where it starts, at
  // column 24.
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"(["id1","Title"])", "invalid length 3, expected struct Post with 4 elements at line 1 column 15"},
      {R"(["id1"])", "invalid length 1, expected struct Post with 4 elements at line 1 column 7"},
      {R"([])", "invalid length 0, expected struct Post with 4 elements at line 1 column 2"},
      {R"(["id1","Title",null,"r"])", "ok"},
      {R"(["id1","Title","c","r","x"])", "trailing characters at line 1 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(attached_record().read(c.text)), c.want) << c.text;
  auto full = attached_record().read(R"(["a","b","c","d"])");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full->cid, "c");
  EXPECT_EQ(full->reason, "d");
}

// Records with explicit defaults, a required pair and nested values.
struct Enrich {
  std::optional<std::string> dir;
  bool dry_run = false;
  bool record = false;
  std::optional<std::uint64_t> limit;
};
// The default of true passed for record outranks the false in the struct, so reading {} and
// default-constructing an Enrich give different results. with_default covers absence only; a null
// for dry_run is still refused.
const Record<Enrich>& enrich_record() {
  static const Record<Enrich> r{"EnrichBody",
                                {
                                    optional("dir", &Enrich::dir),
                                    with_default("dry_run", &Enrich::dry_run),
                                    with_default("record", &Enrich::record, true),
                                    optional("limit", &Enrich::limit),
                                },
                                ArrayForm::prefix};
  return r;
}

struct Assign {
  std::string kind, id;
  std::optional<std::string> note;
};
const Record<Assign>& assign_record() {
  static const Record<Assign> r{"AssignRequest",
                                {
                                    required("kind", &Assign::kind),
                                    required("id", &Assign::id),
                                    optional("note", &Assign::note),
                                },
                                ArrayForm::prefix};
  return r;
}

TEST(Record, DefaultsAndRequiredMembers) {
  // The duplicate is reported at column 24, the end of the second key, before its value is read.
  // In the array cases the leading null fills dir, and a fifth element is one more than the record
  // has.
  struct Case {
    std::string text, want;
  } enrich[] = {
      {"{}", "ok"},
      {"[]", "ok"},
      {"[null,true]", "ok"},
      {"[null,true,true,1,5]", "trailing characters at line 1 column 19"},
      {R"({"record":false,"record":true})", "duplicate field `record` at line 1 column 24"},
      {R"({"dry_run":1})", "invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {R"({"dry_run":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {R"({"limit":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 12"},
      {R"({"limit":null})", "ok"},
  };
  for (const auto& c : enrich) EXPECT_EQ(outcome(enrich_record().read(c.text)), c.want) << c.text;
  auto e = enrich_record().read("{}");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->record);
  EXPECT_FALSE(e->dry_run);
  auto f = enrich_record().read("[null,false,false]");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->record);

  Case assign[] = {
      {R"({"kind":"x"})", "missing field `id` at line 1 column 12"},
      {"{}", "missing field `kind` at line 1 column 2"},
      {R"(["k","i"])", "ok"},
      {R"(["k"])", "invalid length 1, expected struct AssignRequest with 3 elements at line 1 column 5"},
      {"[\n\"k\"\n]", "invalid length 1, expected struct AssignRequest with 3 elements at line 3 column 1"},
  };
  for (const auto& c : assign) EXPECT_EQ(outcome(assign_record().read(c.text)), c.want) << c.text;
}

enum class Status { online, offline, unknown };
// Names match exactly, case included, and serve both reading and writing. The tables here have
// three, one and two entries because the wording of the error depends on the count: a list, a lone
// name, or two joined by "or".
const Variants<Status> status_names{
    {"Online", Status::online}, {"Offline", Status::offline}, {"Unknown", Status::unknown}};
enum class One { only };
const Variants<One> one_name{{"Only", One::only}};
enum class Two { a, b };
const Variants<Two> two_names{{"A", Two::a}, {"B", Two::b}};

struct Identity {
  std::string id;
  std::vector<std::string> relays;
  std::uint64_t created = 0;
};
const Record<Identity>& identity_record() {
  static const Record<Identity> r{"Identity",
                                  {
                                      required("id", &Identity::id),
                                      required("relays", &Identity::relays),
                                      required("created", &Identity::created),
                                  }};
  return r;
}

struct Peer {
  std::string id;
  Identity identity;
  Status status = Status::unknown;
  std::optional<One> one;
  std::vector<Two> twos;
};
const Record<Peer>& peer_record() {
  static const Record<Peer> r{"MeshPeer",
                              {
                                  required("id", &Peer::id),
                                  required("identity", &Peer::identity, identity_record()),
                                  required("status", &Peer::status, status_names),
                                  optional("one", &Peer::one, one_name),
                                  with_default("twos", &Peer::twos, two_names),
                              }};
  return r;
}

TEST(Record, NestedRecordsAndEnums) {
  const std::string text =
      R"({"id":"p","identity":{"id":"i","relays":["r1"],"created":5},"status":"Online","one":null,"twos":["B","A"]})";
  auto p = peer_record().read(text);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->identity.relays.at(0), "r1");
  EXPECT_EQ(p->status, Status::online);
  EXPECT_EQ(p->twos, (std::vector<Two>{Two::b, Two::a}));
  EXPECT_EQ(peer_record().write(*p), text);

  // Errors come in reading order. A negative created stops the read at column 43 although relays
  // is missing too; with a good value the gap is found at the closing brace, here also column 43.
  // An unknown variant is reported at the end of its string, while a number in its place gives
  // "expected value" at the number itself.
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"id":"p","identity":{"id":"i","relays":["r1"],"created":5},"status":"online"})",
       "unknown variant `online`, expected one of `Online`, `Offline`, `Unknown` at line 1 column 77"},
      {R"({"id":"p","identity":{"id":"i","relays":[],"created":5},"status":"Unknown","one":"x"})",
       "unknown variant `x`, expected `Only` at line 1 column 84"},
      {R"({"id":"p","identity":{"id":"i","relays":[],"created":5},"status":"Unknown","twos":["C"]})",
       "unknown variant `C`, expected `A` or `B` at line 1 column 86"},
      {R"({"id":"p","identity":{"id":"i","created":-1},"status":"Online"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 43"},
      {R"({"id":"p","identity":{"id":"i","created":1},"status":"Online"})",
       "missing field `relays` at line 1 column 43"},
      {R"({"id":"p","identity":"i","status":"Online"})",
       "invalid type: string \"i\", expected struct Identity at line 1 column 24"},
      {R"({"id":"p","identity":{"id":"i","relays":[],"created":1},"status":1})",
       "expected value at line 1 column 66"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(peer_record().read(c.text)), c.want) << c.text;

  auto list = peer_record().read_list("[" + text + "," + text + "]");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 2u);
  auto bad = peer_record().read_list("[" + text + ",{}]");
  ASSERT_FALSE(bad);
  // rfind from position 0 is a prefix test, so the line and column after the message are left
  // open.
  EXPECT_EQ(bad.error().rfind("missing field `id`", 0), 0u) << bad.error();
}

TEST(Record, PrettyOutput) {
  Identity i{"i", {}, 7};
  EXPECT_EQ(identity_record().write_pretty(i),
            "{\n  \"id\": \"i\",\n  \"relays\": [],\n  \"created\": 7\n}");
  i.relays = {"a", "b"};
  // The peer takes its own copy of i, so the relays must be set before this line.
  Peer p{"p", i, Status::offline, std::nullopt, {}};
  EXPECT_EQ(peer_record().write_list({p}, Style::pretty),
            "[\n  {\n    \"id\": \"p\",\n    \"identity\": {\n      \"id\": \"i\",\n"
            "      \"relays\": [\n        \"a\",\n        \"b\"\n      ],\n"
            "      \"created\": 7\n    },\n    \"status\": \"Offline\",\n"
            "    \"one\": null,\n    \"twos\": []\n  }\n]");
}

struct Room {
  std::uint64_t n = 0;
};
// The prefix form lets a room be given as an array, which the map test uses with [2] for n = 2.
const Record<Room>& room_record() {
  static const Record<Room> r{"RoomRecord", {with_default("n", &Room::n)}, ArrayForm::prefix};
  return r;
}
// The containers differ in key order: std::map and nlohmann::json sort their keys, ordered_json
// keeps that of the input.
struct State {
  std::map<std::string, Room> rooms;
  std::map<std::string, nlohmann::json> extra;
  nlohmann::ordered_json raw;
  std::uint64_t seq = 0;
};
const Record<State>& state_record() {
  static const Record<State> r{"State",
                               {
                                   with_default("rooms", &State::rooms, room_record()),
                                   with_default("extra", &State::extra),
                                   with_default("raw", &State::raw),
                                   with_default("seq", &State::seq),
                               },
                               ArrayForm::prefix};
  return r;
}

TEST(Record, MapsAndGenericMembers) {
  // b occurs twice in rooms: a repeated map key is no error, unlike a repeated member, and the
  // later n = 3 stays. more is not a member of State, so it is passed over and absent from the
  // output. On writing, x moves before y in extra, while q stays before p in raw.
  auto s = state_record().read(
      R"({"rooms":{"b":{"n":1},"a":[2],"b":{"n":3}},"extra":{"z":{"y":1,"x":2}},"raw":{"q":1,"p":[]},"seq":7,"more":true})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->rooms.size(), 2u);
  EXPECT_EQ(s->rooms["b"].n, 3u);
  EXPECT_EQ(state_record().write(*s),
            R"({"rooms":{"a":{"n":2},"b":{"n":3}},"extra":{"z":{"x":2,"y":1}},"raw":{"q":1,"p":[]},"seq":7})");
  EXPECT_EQ(outcome(state_record().read(R"({"rooms":[]})")),
            "invalid type: sequence, expected a map at line 1 column 9");
  EXPECT_EQ(state_record().to_generic(*s)["seq"], 7);
}

// A member with its own functions: a number carried as a decimal string.
struct Counter {
  std::uint64_t value = 0;
};
// Two stages can fail. read_string refuses a non-string and puts the given phrase into its
// message; parse_u64_text returns an error text or nothing. fail_here adds the current position to
// that text, so 1x is reported at column 13, its closing quote.
bool read_decimal(Reader& r, std::uint64_t& out) {
  std::string s;
  if (!r.read_string(s, "a decimal string")) return false;
  if (auto e = parse_u64_text(s, out)) return r.fail_here(*e);
  return true;
}
void write_decimal(Writer& w, const std::uint64_t& v) { w.string(std::to_string(v)); }
// The third function works on bare text without a Reader, so a form value such as value=9 needs no
// quotes.
const Record<Counter>& counter_record() {
  static const Record<Counter> r{
      "Counter",
      {custom("value", &Counter::value, Presence::required,
              CustomFns<std::uint64_t>{read_decimal, write_decimal, parse_u64_text})}};
  return r;
}

TEST(Record, CustomMember) {
  auto c = counter_record().read(R"({"value":"12"})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->value, 12u);
  EXPECT_EQ(counter_record().write(*c), R"({"value":"12"})");
  EXPECT_EQ(outcome(counter_record().read(R"({"value":12})")),
            "invalid type: integer `12`, expected a decimal string at line 1 column 11");
  EXPECT_EQ(outcome(counter_record().read(R"({"value":"1x"})")),
            "invalid digit found in string at line 1 column 13");
  EXPECT_EQ(counter_record().read_query("value=9")->value, 9u);
}

struct Typed {
  std::optional<std::int64_t> i;
  std::optional<double> f;
  std::optional<bool> b;
  std::optional<Status> s;
  std::optional<Identity> nested;
};
const Record<Typed>& typed_record() {
  static const Record<Typed> r{"Typed",
                               {
                                   optional("i", &Typed::i),
                                   optional("f", &Typed::f),
                                   optional("b", &Typed::b),
                                   optional("s", &Typed::s, status_names),
                                   optional("nested", &Typed::nested, identity_record()),
                               }};
  return r;
}

TEST(Record, FormValuesByType) {
  // The i64 range is tested one step outside either end. %2B stands for a plus, since a bare +
  // means a space in form encoding, and the decoded +5 is accepted as 5. nested is a record, so
  // plain text is refused by type.
  struct Case {
    std::string query, want;
  } cases[] = {
      {"i=-9223372036854775808&f=1.5e3&b=true&s=Offline", "ok"},
      {"i=9223372036854775808", "number too large to fit in target type"},
      {"i=-9223372036854775809", "number too small to fit in target type"},
      {"i=-", "invalid digit found in string"},
      {"i=%2B5", "ok"},
      {"f=", "cannot parse float from empty string"},
      {"f=1.2.3", "invalid float literal"},
      {"b=1", "provided string was not `true` or `false`"},
      {"s=Gone", "unknown variant `Gone`, expected one of `Online`, `Offline`, `Unknown`"},
      {"nested=x", "invalid type: string \"x\", expected struct Identity"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(typed_record().read_query(c.query)), c.want) << c.query;
  auto t = typed_record().read_query("i=%2B5&f=1.5e3&s=Offline");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->i, 5);
  EXPECT_EQ(*t->f, 1500.0);
  EXPECT_EQ(*t->s, Status::offline);
  // An empty value still counts as present: relays= is a wrong type, and the member is missing
  // only when the key is.
  EXPECT_EQ(outcome(identity_record().read_query("id=a&relays=")),
            "invalid type: string \"\", expected a sequence");
  EXPECT_EQ(outcome(identity_record().read_query("id=a")), "missing field `relays`");
  // The unique_ptr supplies a writable u64 for the output argument; the temporary lives to the end
  // of the full expression, long enough for the comparison.
  EXPECT_EQ(parse_u64_text("18446744073709551616", *std::make_unique<std::uint64_t>()),
            "number too large to fit in target type");
}

}  // namespace
}  // namespace qy::json::testing
