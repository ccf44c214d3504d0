#include "tessoran/nix/tree.hpp"

namespace tessoran::nix {

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Var: return "var";
    case Kind::String: return "string";
    case Kind::IndString: return "ind_string";
    case Kind::Path: return "path";
    case Kind::SearchPath: return "search_path";
    case Kind::Uri: return "uri";
    case Kind::List: return "list";
    case Kind::Attrs: return "attrs";
    case Kind::RecAttrs: return "rec_attrs";
    case Kind::Let: return "let";
    case Kind::With: return "with";
    case Kind::Assert: return "assert";
    case Kind::If: return "if";
    case Kind::Lambda: return "lambda";
    case Kind::Apply: return "apply";
    case Kind::Select: return "select";
    case Kind::HasAttr: return "has_attr";
    case Kind::Neg: return "neg";
    case Kind::Not: return "not";
    case Kind::Concat: return "concat";
    case Kind::Mul: return "mul";
    case Kind::Div: return "div";
    case Kind::Add: return "add";
    case Kind::Sub: return "sub";
    case Kind::Update: return "update";
    case Kind::Lt: return "lt";
    case Kind::Le: return "le";
    case Kind::Gt: return "gt";
    case Kind::Ge: return "ge";
    case Kind::Eq: return "eq";
    case Kind::Ne: return "ne";
    case Kind::And: return "and";
    case Kind::Or: return "or";
    case Kind::Impl: return "impl";
    case Kind::Binding: return "binding";
    case Kind::Inherit: return "inherit";
    case Kind::InheritFrom: return "inherit_from";
    case Kind::AttrName: return "attr";
    case Kind::AttrString: return "attr_string";
    case Kind::AttrDynamic: return "attr_dynamic";
    case Kind::PatIdent: return "pat_ident";
    case Kind::PatSet: return "pat_set";
    case Kind::PatFormal: return "pat_formal";
    case Kind::PatAt: return "pat_at";
    case Kind::Interp: return "interp";
  }
  return "?";
}

std::size_t node_count(const Tree& tree) {
  std::size_t n = 0;
  walk_preorder(tree, [&](NodeId, const Node&) { ++n; });
  return n;
}

}  // namespace tessoran::nix
