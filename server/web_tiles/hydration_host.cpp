// The six host components of the hydration scan and the deploy receipts two
// of them read. A receipt is believed as written; nothing outside the host
// is contacted.
#include <fmt/core.h>

#include "lib/json/value.hpp"
#include "lib/text/text.hpp"
#include "server/web_tiles/hydration_probes.hpp"

namespace quillory::hydration {

namespace fs = std::filesystem;
using namespace probe;

namespace {

// Host-specific defaults: the CI sandbox's root file system, the registry's
// CI results directory and the short domain of the Space host.
constexpr const char* kChrootDefault = "/var/lib/quillory/ci-root";
constexpr const char* kPelmorResultsDefault = "/var/lib/pelmor/ci-results";
constexpr std::string_view kSpaceHost = "hf.co";

// Only a variable that env does not return falls back to the default. One set to the empty string
// is kept, and pelmor_slot then finds no directory and reports declared.
std::string pelmor_results_dir() { return env("JOLV_PELMOR_CI_RESULTS").value_or(kPelmorResultsDefault); }

// The parsed receipt root/state/deploy/{name}.json, or none when it is not
// an object with an "https://" url of 8 bytes or more.
std::optional<nlohmann::json> deploy_receipt(const fs::path& root, std::string_view name) {
  auto text = read(root / "state/deploy" / (std::string(name) + ".json"));
  if (!text) return std::nullopt;
  // Each check below ends in the same empty result, so the caller cannot tell an absent receipt
  // from a malformed one and falls back to its weaker evidence either way.
  auto value = qy::json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  auto url = value->find("url");
  if (url == value->end() || !url->is_string()) return std::nullopt;
  const auto& u = url->get_ref<const std::string&>();
  if (u.size() < 8 || !u.starts_with("https://")) return std::nullopt;
  // The document is moved out of its wrapper to avoid a copy. The iterator url and the reference u
  // point into it and must not be used after this.
  return std::move(*value);
}

// A member that is absent or not a string gives empty text, because get<std::string>() would throw
// on another type. Only the url was checked by deploy_receipt, so the other members may well be
// blank in the evidence.
std::string member_text(const nlohmann::json& receipt, const char* key) {
  auto it = receipt.find(key);
  return it != receipt.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Builds three lines of evidence whatever the receipt lacks, since member_text leaves a blank for
// a missing member. The url goes through redact_url first, which keeps user information, query and
// fragment off the page. The name must be the one given to deploy_receipt, or the last line would
// cite the wrong file.
std::vector<std::string> receipt_evidence(const nlohmann::json& receipt, std::string_view name) {
  return {
      fmt::format("{} → {}", member_text(receipt, "worker"), redact_url(member_text(receipt, "url"))),
      fmt::format("version {} · deployed {} · script {}", member_text(receipt, "version_id"),
                  member_text(receipt, "deployed_at"), member_text(receipt, "source")),
      fmt::format("receipt: state/deploy/{}.json", name),
  };
}

// Counts the direct entries of any kind, without descending. The error_code forms keep the
// iterator from throwing: a directory that cannot be opened counts as 0, and an error midway ends
// the loop with the entries counted so far.
std::size_t entry_count(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  std::size_t n = 0;
  for (; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Tries the strongest evidence first: a blocks directory gives deployed, the source file alone
// gives declared, and neither gives missing. The number in the evidence is the count of top-level
// entries in blocks, not of blocks stored.
Slot ipfs_slot(const fs::path& root) {
  std::string repo = env("IPFS_PATH").value_or("~/.ipfs");
  fs::path blocks = fs::path(repo) / "blocks";
  if (is_dir(blocks))
    return Slot::make("ipfs", Status::deployed, {fmt::format("{}/blocks ({} shard dir(s))", repo, entry_count(blocks))},
                      "served by this process; no kubo daemon on the request path");
  if (is_file(root / "src/ipfs_node.rs"))
    return Slot::make("ipfs", Status::declared, {"src/ipfs_node.rs", repo}, "the node exists; this process was given no block store");
  return Slot::make("ipfs", Status::missing, {}, "");
}

// The rootfs counts as found only when it holds nix/store, so an existing but unpopulated
// directory falls through to declared. In that case the evidence still names the path that was
// tried.
Slot chroot_slot(const fs::path& root) {
  std::string rootfs = env("PRIORITY_CHROOT").value_or(kChrootDefault);
  if (is_dir(fs::path(rootfs) / "nix/store"))
    return Slot::make("chroot", Status::deployed, {rootfs + "/nix/store"}, "the CI recipe runs inside this rootfs as nobody");
  if (is_file(root / "src/bin/priority_worker.rs"))
    return Slot::make("chroot", Status::declared, {"src/bin/priority_worker.rs", rootfs},
                      "the chroot harness exists; this rootfs was not found");
  return Slot::make("chroot", Status::missing, {}, "");
}

// This slot has no deployed outcome: two files in the tree prove a declaration, not what the
// running unit was built from. Both files must be present, as one alone is reported missing.
Slot nix_slot(const fs::path& root) {
  if (is_file(root / "flake.nix") && is_file(root / "pastebin-system-manager-only.nix"))
    return Slot::make("nix", Status::declared, {"flake.nix", "pastebin-system-manager-only.nix"},
                      "the running unit is a plain /etc/systemd/system file, so this instance is not the nix-built one");
  return Slot::make("nix", Status::missing, {}, "no flake or system-manager module");
}

Slot pelmor_slot(const fs::path& root) {
  // The policy file gates the slot, so without it the answer is missing even when a results
  // directory exists. The directory only decides between deployed and declared.
  if (!is_file(root / "pelmor-ci-policy.nix")) return Slot::make("pelmor", Status::missing, {}, "");
  std::string results = pelmor_results_dir();
  if (is_dir(results))
    return Slot::make("pelmor", Status::deployed, {"pelmor-ci-policy.nix", results}, "CI results tile is read from the Pelmor registry");
  return Slot::make("pelmor", Status::declared, {"pelmor-ci-policy.nix"}, "CI results tile is read from the Pelmor registry");
}

// The receipt is looked up before the script, so a valid receipt gives deployed even when the
// deploy script is absent from the tree. hf_slot uses the opposite order.
Slot cloudflare_slot(const fs::path& root, const HostPaths& host) {
  if (auto receipt = deploy_receipt(root, "cloudflare"))
    return Slot::make("cloudflare", Status::deployed, receipt_evidence(*receipt, "cloudflare"),
                      "a deploy recorded this receipt; the worker is not probed per page view");
  if (is_file(root / "scripts/cloudflare-deploy.sh")) {
    std::vector<std::string> ev{"scripts/cloudflare-deploy.sh"};
    fs::path coordination = host.etc / "nginx/services.d/cloudflare-coordination.conf";
    // The coordination file only adds a line of evidence. The status is declared with or without
    // it.
    if (is_file(coordination)) ev.push_back(text_of(coordination));
    return Slot::make("cloudflare", Status::declared, std::move(ev),
                      "no state/deploy/cloudflare.json: nothing records a worker deployment");
  }
  return Slot::make("cloudflare", Status::missing, {}, "");
}

// The deploy script is the gate here: without it the slot is missing and a receipt is not even
// read. With it, a valid receipt gives deployed, and otherwise the Dockerfile and git remote only
// enrich the evidence of a declared slot.
Slot hf_slot(const fs::path& root) {
  bool script = is_file(root / "deploy-hf.sh");
  if (!script) return Slot::make("hf", Status::missing, {}, "");
  if (auto receipt = deploy_receipt(root, "hf"))
    return Slot::make("hf", Status::deployed, receipt_evidence(*receipt, "hf"),
                      "a deploy recorded this receipt; the Space is not probed per page view");
  std::vector<std::string> ev{"deploy-hf.sh"};
  if (is_file(root / "Dockerfile")) ev.push_back("Dockerfile");
  for (const auto& r : git_remotes(root))
    if (r.starts_with("hf →")) {
      // git_remotes yields one entry for each url line, so the break keeps a remote with several
      // urls to one line. The text shown is built from the constant, not from the configured url.
      // The prefix tested includes the space and arrow, so a remote called "hf-old" does not
      // match.
      ev.push_back(fmt::format("git remote hf → {} spaces", kSpaceHost));
      break;
    }
  return Slot::make("hf", Status::declared, std::move(ev), "no state/deploy/hf.json: the Space is not verified from this host");
}

}  // namespace

std::vector<Slot> scan_host(const fs::path& root) {
  // The host paths are resolved once per scan and handed to the one component that needs them.
  HostPaths host = host_paths();
  return {ipfs_slot(root), chroot_slot(root), nix_slot(root), pelmor_slot(root), cloudflare_slot(root, host), hf_slot(root)};
}

}  // namespace quillory::hydration
