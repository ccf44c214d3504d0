// The declaration rows of the kinds not built yet (identity, detect key and
// refusals are fixed already).
#include "tessoran/tiles/pending.hpp"

namespace tessoran::tiles::pending {
namespace {

constexpr Refusal kLeanRefusals[] = {
    {"scan", "the security scan runs in dazu-provenor.service: POST /api/lean/scan/<paste_id>"},
    {"build", "compiling runs in dazu-provenor.service: POST /api/lean/build/<paste_id>"},
    {"disassemble", "reading an olean runs in dazu-provenor.service: POST /api/lean/disassemble/<paste_id>"},
};
constexpr Refusal kRustEvalRefusals[] = {
    {"eval", "eval runs in dazu-rust-worker.service: POST /api/rust-eval/<paste_id> — compile and run"},
};

}  // namespace

const Identity composition{
    "composition",
    "A tile composition: tiles to render, Nix to parse, Rust to augment, and the services that build it",
    "is_composition", {}};
const Identity lean{
    "lean",
    "Lean modules — compile a paste to an .olean, scan it for trusted constructs, and disassemble the olean",
    "is_lean", kLeanRefusals};
const Identity zezezedav{
    "zezezedav", "text too long for one QR symbol: a hash-chained set of symbols, verifiable in any order",
    "is_zezezedav", {}};
const Identity rust_eval{
    "rust-eval", "Rust snippets — compile and run a pasted Rust module in dazu-rust-worker.service", "is_rust",
    kRustEvalRefusals};
const Identity screenshot{"screenshot", "Render-proof via lirrow + Zantor (delegated, no shell-out)",
                          "is_screenshot", {}};

}  // namespace tessoran::tiles::pending
