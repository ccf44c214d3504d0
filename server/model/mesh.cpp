/*
 * Converts mesh records to JSON text and back through one table per record type, so a member's
 * JSON name is given once and serves both directions. The tables are function-local statics: C++
 * builds each on its first use, even when several threads arrive together, and the references
 * handed out stay valid until the program ends. Two smaller tables pair enum values with their
 * names, and the peer and message tables take them in, as the peer table does the identity table.
 * The public functions only pick a table and a layout, and hold no state of their own.
 */
#include "server/model/mesh.hpp"

#include "lib/json/record.hpp"

namespace quillory::model {

namespace {

namespace j = qy::json;

// status_name() answers from this table too, so changing a string here changes both the JSON and
// what callers of status_name() see. A new MeshPeerStatus value needs a row of its own, since the
// enum supplies no text.
const j::Variants<MeshPeerStatus>& status_variants() {
  static const j::Variants<MeshPeerStatus> v{{"Online", MeshPeerStatus::Online},
                                             {"Offline", MeshPeerStatus::Offline},
                                             {"Unknown", MeshPeerStatus::Unknown}};
  return v;
}

// Name and value are paired explicitly, so reordering MeshMessageKind leaves the JSON names as
// they are. kind_name() reads the same rows.
const j::Variants<MeshMessageKind>& kind_variants() {
  static const j::Variants<MeshMessageKind> v{{"IdentityAnnounce", MeshMessageKind::IdentityAnnounce},
                                              {"RoomSync", MeshMessageKind::RoomSync},
                                              {"PasteSync", MeshMessageKind::PasteSync},
                                              {"AvatarSync", MeshMessageKind::AvatarSync},
                                              {"RelayPing", MeshMessageKind::RelayPing},
                                              {"PortRoute", MeshMessageKind::PortRoute}};
  return v;
}

// The optional rows are exactly the std::optional members of Identity; a member that changes its
// C++ type has to change its row as well. The JSON names are written out, so renaming a C++ member
// need not alter stored text.
const j::Record<Identity>& identity_record() {
  static const j::Record<Identity> r{"Identity",
                                     {
                                         j::required("id", &Identity::id),
                                         j::required("name", &Identity::name),
                                         j::optional("display_name", &Identity::display_name),
                                         j::optional("avatar_id", &Identity::avatar_id),
                                         j::optional("bio", &Identity::bio),
                                         j::required("relays", &Identity::relays),
                                         j::required("created", &Identity::created),
                                         j::required("updated", &Identity::updated),
                                     }};
  return r;
}

// data_url and ipfs_cid are optional independently of each other, so an avatar may carry both, one
// or neither. size_bytes is a plain member, not worked out from data_url.
const j::Record<Avatar>& avatar_record() {
  static const j::Record<Avatar> r{"Avatar",
                                   {
                                       j::required("id", &Avatar::id),
                                       j::required("owner", &Avatar::owner),
                                       j::optional("data_url", &Avatar::data_url),
                                       j::optional("ipfs_cid", &Avatar::ipfs_cid),
                                       j::required("mime_type", &Avatar::mime_type),
                                       j::required("size_bytes", &Avatar::size_bytes),
                                       j::required("created", &Avatar::created),
                                   }};
  return r;
}

// Calling identity_record() inside the initializer finishes the Identity table before this one,
// whichever reader or writer runs first. Statics are destroyed in reverse order, so it also
// outlives this table at exit.
const j::Record<MeshPeer>& peer_record() {
  static const j::Record<MeshPeer> r{"MeshPeer",
                                     {
                                         j::required("id", &MeshPeer::id),
                                         j::required("identity", &MeshPeer::identity, identity_record()),
                                         j::required("relay", &MeshPeer::relay),
                                         j::required("last_seen", &MeshPeer::last_seen),
                                         j::required("status", &MeshPeer::status, status_variants()),
                                     }};
  return r;
}

// payload is a string whatever the kind, and the table ties no payload form to a kind; making
// sense of it is left to the caller. An absent "to" is an empty optional, which differs from an
// empty string.
const j::Record<MeshMessage>& message_record() {
  static const j::Record<MeshMessage> r{"MeshMessage",
                                        {
                                            j::required("id", &MeshMessage::id),
                                            j::required("from", &MeshMessage::from),
                                            j::optional("to", &MeshMessage::to),
                                            j::required("kind", &MeshMessage::kind, kind_variants()),
                                            j::required("payload", &MeshMessage::payload),
                                            j::required("timestamp", &MeshMessage::timestamp),
                                        }};
  return r;
}

}  // namespace

std::string_view status_name(MeshPeerStatus s) { return status_variants().name(s); }
std::string_view kind_name(MeshMessageKind k) { return kind_variants().name(k); }

std::expected<Identity, std::string> read_identity(std::string_view text) {
  return identity_record().read(text);
}
std::expected<Avatar, std::string> read_avatar(std::string_view text) {
  return avatar_record().read(text);
}
std::expected<MeshPeer, std::string> read_mesh_peer(std::string_view text) {
  return peer_record().read(text);
}
// Uses the single-peer table, so a peer in a list follows the same member rules as one read by
// read_mesh_peer().
std::expected<std::vector<MeshPeer>, std::string> read_mesh_peers(std::string_view text) {
  return peer_record().read_list(text);
}
std::expected<MeshMessage, std::string> read_mesh_message(std::string_view text) {
  return message_record().read(text);
}

std::string write_identity(const Identity& r) { return identity_record().write(r); }
std::string write_mesh_peer(const MeshPeer& r) { return peer_record().write(r); }
std::string write_mesh_peers(const std::vector<MeshPeer>& peers) { return peer_record().write_list(peers); }
std::string write_mesh_message(const MeshMessage& r) { return message_record().write(r); }

std::string write_identity_pretty(const Identity& r) { return identity_record().write_pretty(r); }
std::string write_avatar_pretty(const Avatar& r) { return avatar_record().write_pretty(r); }
std::string write_mesh_peers_pretty(const std::vector<MeshPeer>& peers) {
  // The list writer takes the layout as an argument, so compact and indented lists come from the
  // same table.
  return peer_record().write_list(peers, qy::json::Style::pretty);
}

}  // namespace quillory::model
