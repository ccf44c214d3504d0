// The inspection program, written to "<work>/inspect.lean" at every start
// and run as `lean --run <work>/inspect.lean Post`: it lists the constants
// the compiled module declares itself, one tab-separated line each. Written
// against the toolchain's interfaces; never run here (no toolchain).
#pragma once

#include <string_view>

namespace qy::provenor {

// The raw string's delimiter lets the Lean text hold quotes and parentheses unescaped; the text
// itself must not contain the closing sequence. Its output format is a contract with
// parse_listing: five fields per row in this order, and a summary starting with '#' that is
// skipped there. oneLine turns line feeds and tabs in a type into spaces, since either would break
// a row or cut the field short; a longer type ends up as 300 characters plus the "…". With 3
// modules in the header, own constants are those of index 2. initSearchPath comes before
// importModules, which looks the module up along that path.
inline constexpr std::string_view kInspectLean = R"lean(/-
  inspect: lists the constants that one compiled module declares itself,
  leaving out everything its imports bring in.
  Usage: lean --run inspect.lean <Module>
  Output: one line per own constant, five tab-separated fields:
    {kind}\t{name}\t{safety}\t{extern}\t{type}
  kind: def, theorem, opaque, axiom, quot, inductive, ctor or recursor.
  safety: safe, unsafe or partial for a definition; unsafe or safe for an
  opaque constant; "-" for the rest. extern: the extern name for all back
  ends, or "-". type: the printed type on one line, at most 300 characters
  and then "…". Last line: "# declarations {rows}", status 0.
  Own constants: those whose module index plus 1 is the number of modules
  in the environment's header (the named module is imported last). Lines
  come in the order of the environment's constant table. Without an
  argument: "usage: inspect <Module>" on standard error, status 2.
-/
import Lean.Compiler.ExternAttr
open Lean

def kindText : ConstantInfo → String
  | .defnInfo _ => "def"
  | .thmInfo _ => "theorem"
  | .opaqueInfo _ => "opaque"
  | .axiomInfo _ => "axiom"
  | .quotInfo _ => "quot"
  | .inductInfo _ => "inductive"
  | .ctorInfo _ => "ctor"
  | .recInfo _ => "recursor"

def safetyText : DefinitionSafety → String
  | .safe => "safe"
  | .unsafe => "unsafe"
  | .partial => "partial"

def oneLine (s : String) (max : Nat) : String :=
  let t := (s.replace "\n" " ").replace "\t" " "
  if t.length > max then t.take max ++ "…" else t

def main (args : List String) : IO UInt32 := do
  let some m := args.head? | do IO.eprintln "usage: inspect <Module>"; return 2
  initSearchPath (← findSysroot)
  let env ← importModules #[{ module := m.toName }] {}
  let nmods := env.header.moduleNames.size
  let mut rows := 0
  for (name, c) in env.constants.toList do
    let own := match env.getModuleIdxFor? name with
      | some idx => idx + 1 == nmods
      | none => false
    if own then
      rows := rows + 1
      let safety := match c with
        | .defnInfo d => safetyText d.safety
        | .opaqueInfo o => if o.isUnsafe then "unsafe" else "safe"
        | _ => "-"
      let ext := (getExternNameFor env `all name).getD "-"
      IO.println s!"{kindText c}\t{name}\t{safety}\t{ext}\t{oneLine (toString c.type) 300}"
  IO.println s!"# declarations {rows}"
  return 0
)lean";

}  // namespace qy::provenor
