// Detectors, name lists, the key-value reader and the block parsers.
#include <gtest/gtest.h>

#include <functional>

#include "server/cards_forge/cards.hpp"

namespace {

namespace p = quillory::plugins;

// The rows pin where each detector is strict. A git commit line must open the text in lower case,
// so a newline ahead of it spoils the match, whereas "pipelines:" may follow blank lines but not
// other text. Vantre takes neither "audit_" nor ".cbor" alone, only the two together. Deck ignores
// case in "Collectors DECK" but not in its [[deck]] marker.
TEST(CardDetectors, Table) {
  struct Case {
    // Used only in the failure message. One text may suit several cards: "[[pipelines]]" is taken
    // by pipelight and zozodira but not by pipeline.
    std::string_view card;
    // The wrapper lets detectors from different namespaces share one table.
    std::function<bool(std::string_view)> detect;
    std::string text;
    bool want;
  } cases[] = {
      {"git", p::git::is_git, "commit 3f2a9c\nAuthor: x", true},
      {"git", p::git::is_git, "\ncommit 3f2a9c", false},
      {"git", p::git::is_git, "Commit 3f2a9c", false},
      {"git", p::git::is_git, "edit the .gitignore", true},
      {"git", p::git::is_git, "see https://github.com/o/r", true},
      {"git", p::git::is_git, "clone git@host:o/r", true},
      {"forgejo", p::forgejo::is_forgejo, "https://example.org/o/r/pull/7", true},
      {"forgejo", p::forgejo::is_forgejo, "Forgejo is nice", false},
      {"forgejo", p::forgejo::is_forgejo, "a gitea host", true},
      {"pr_queue", p::pr_queue::is_pr_queue, "open pr-queue://all", true},
      {"pr_queue", p::pr_queue::is_pr_queue, "[[pr queue]]", false},
      {"sops", p::sops::is_sops, "keep the secrets here", true},
      {"sops", p::sops::is_sops, "SOPS only", false},
      {"ghzone", p::ghzone::is_ghzone, "zone fd00:64:4::1", true},
      {"ghzone", p::ghzone::is_ghzone, "gh-zone://x", true},
      {"selinux", p::selinux::is_selinux, "policy_module(x, 1.0)", true},
      {"selinux", p::selinux::is_selinux, "policy_module x", false},
      {"vantre", p::vantre::is_vantre, "audit_ only", false},
      {"vantre", p::vantre::is_vantre, "only .cbor", false},
      {"vantre", p::vantre::is_vantre, "audit_3.cbor", true},
      {"vantre", p::vantre::is_vantre, "network_ports", true},
      {"pipelight", p::pipelight::is_pipelight_config, "\n\n  pipelines:\n  - name: a", true},
      {"pipelight", p::pipelight::is_pipelight_config, "x\npipelines:\n", false},
      {"pipelight", p::pipelight::is_pipelight_config, "pipelight with a pipeline", true},
      {"pipelight", p::pipelight::is_pipelight_config, "pipelight\nexport default {}", true},
      {"pipelight", p::pipelight::is_pipelight_config, "[[pipelines]]", true},
      {"pipeline", p::pipeline::is_pipeline, "[[pipelines]]", false},
      {"pipeline", p::pipeline::is_pipeline, "stages:\n   pipeline: build\r\n", true},
      {"pipeline", p::pipeline::is_pipeline, "pipelines: x", false},
      {"zozodira", p::pipelite::is_zozodira, "[[pipelines]]", true},
      {"zozodira", p::pipelite::is_zozodira, "x pipeline: y", true},
      {"zozodira", p::pipelite::is_zozodira, "pipelines", false},
      {"deck", p::deck::is_deck, "my Collectors DECK", true},
      {"deck", p::deck::is_deck, "[[Deck]]", false},
      {"deck", p::deck::is_deck, "[[collectors-deck]]", true},
      {"deck", p::deck::is_deck, "see 20261210_155231_untitled_hy45jidxlnmp", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.detect(c.text), c.want) << c.card << ": " << c.text;
}

TEST(CardDetectors, PipelineNames) {
  // The first row shows the accepted forms: "=" or ":", an optional list dash, either kind of
  // quote and a trailing comma. A repeated name is kept once, at its first place. Values with
  // inner spaces, such as "a b" or "x # note", give no name at all, and nested quotes are peeled
  // off down to the bare word.
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"name = \"build\"\n  name: 'test',\n- name: deploy\nname = \"build\"", {"build", "test", "deploy"}},
      {"name = \"a b\"\nname = \"\"\"\"\nname = x # note\nnames = y\nname\n", {}},
      {"- name: \"'mixed'\",,  \r\n", {"mixed"}},
      {"- nm\nname=ok", {"ok"}},
  };
  for (const auto& c : cases) EXPECT_EQ(p::pipelight::pipeline_names(c.text), c.want) << c.text;
  std::string many;
  // Thirteen names, p0 to p12, against a cap of twelve: the first twelve are kept, so the last one
  // is p11.
  for (int i = 0; i < 13; ++i) many += "name = p" + std::to_string(i) + "\n";
  auto names = p::pipelight::pipeline_names(many);
  // Stops here on a wrong count, because back() on an empty vector is undefined.
  ASSERT_EQ(names.size(), 12u);
  EXPECT_EQ(names.back(), "p11");
}

TEST(KeyValueReader, Table) {
  // The first line with a non-empty value wins, so "id =" and an id of two bare quotes are passed
  // over for the next line. The key must match in full, so "identity" does not answer for "id".
  // Quotes come off only as a matching pair: a lone quote, or one closed by a different quote,
  // stays in the value. Trailing commas, spaces and the carriage return are trimmed.
  struct Case {
    std::string text, key;
    std::optional<std::string> want;
  } cases[] = {
      {"  - question: 'Ship it?',", "question", "Ship it?"},
      {"id =\nid = later", "id", "later"},
      {"identity = y", "id", std::nullopt},
      {"id = \"", "id", "\""},
      {"id = \"x'", "id", "\"x'"},
      {"id: \"\"\nid: z", "id", "z"},
      {"id = a,,, \r\nid = b", "id", "a"},
      {"nothing", "id", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(p::approval::field(c.text, c.key), c.want) << c.text;
}

TEST(BlockParsers, ApprovalAndPlan) {
  // The id loses the "#" and "!" and becomes "deploy7". No question is given, so the default one
  // is filled in.
  auto a = p::approval::parse("[[approval]]\nid = deploy#7!\npipeline: ship\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, "deploy7");
  EXPECT_EQ(a->pipeline, "ship");
  EXPECT_EQ(a->question, "approve this request?");
  // Each character of this id is dropped, and an approval without an id is no approval. The marker
  // is required too, as the next case shows.
  EXPECT_FALSE(p::approval::parse("[[approval]]\nid = #!/ \n"));
  EXPECT_FALSE(p::approval::parse("id = x"));
  // Keys anywhere in the text count, before the marker too.
  EXPECT_EQ(p::approval::parse("id = early\n[[approval]]")->id, "early");

  // A block without a mount gets the name "plan". A mount that is present but loses all its
  // characters, as "//" does, makes the parse fail instead of using that default.
  EXPECT_EQ(p::plan::parse("[[plan]]"), "plan");
  EXPECT_EQ(p::plan::parse("[[plan]]\nmount = a b/c"), "abc");
  EXPECT_FALSE(p::plan::parse("[[plan]]\nmount = //"));
  EXPECT_FALSE(p::plan::parse("mount = x"));
}

TEST(BlockParsers, Restore) {
  EXPECT_FALSE(p::restore::parse("a.git\t/srv/a.git"));
  // The marker needs at least one valid item. The first line separates its fields with a space
  // instead of a tab, and the second has a gitdir without a slash, so neither counts.
  EXPECT_FALSE(p::restore::parse("[[restore-approval]]\na.git /srv/a.git\nb.git\tnoslash\n"));
  // Items are tab-separated: name, gitdir, then optional tags split at commas and spaces. The
  // marker comes last here, so lines ahead of it count too.
  auto r = p::restore::parse(
      "id = ops/42 now\n"
      "a\t/srv/a\tx\n"                     // no .git anywhere: dropped
      "a\t/srv/a.git\tshared, web  web\n"  // gitdir ends in .git
      "  # b.git\t/srv/b.git\n"            // a comment
      "c.git\t/srv/c\n"                    // name ends in .git
      "d\t/srv/d/.git/x\tshared\textra\n"  // "/.git" in the gitdir; text after the third tab ignored
      "[[restore-approval]]\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "ops42now");
  // The default question carries the number of accepted items, which is 3 because the row without
  // ".git" and the commented row are left out.
  EXPECT_EQ(r->question, "restore 3 items?");
  EXPECT_EQ(r->target, "");
  ASSERT_EQ(r->items.size(), 3u);
  EXPECT_EQ(r->items[0].name, "a");
  // Repeated tags are kept, unlike repeated pipeline names.
  EXPECT_EQ(r->items[0].tags, (std::vector<std::string>{"shared", "web", "web"}));
  EXPECT_EQ(r->items[1].name, "c.git");
  EXPECT_TRUE(r->items[1].tags.empty());
  EXPECT_EQ(r->items[2].tags, (std::vector<std::string>{"shared"}));
  // An id that filters down to nothing is allowed here and stays empty, whereas the approval
  // parser rejects the whole block.
  EXPECT_EQ(p::restore::parse("[[restore-approval]]\nid = ***\na.git\t/x/a\n")->id, "");
}

}  // namespace
