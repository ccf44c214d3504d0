// The shared state of the paste server: one State, built once by the
// start-up and shared read-only by every request handler. Each member is a
// reference-counted handle to an object that guards its own data with a
// lock; State itself is never changed after start-up, so reading it from any
// thread needs no lock.
//
// A handle stays empty until the subsystem that owns its object is built; its
// issue creates the object at its step of the start-up (server/app/startup.cpp)
// and handlers take the handle from here (copy the shared_ptr into the
// handler's closure at registration time). Check for null only where a route
// can run before its object exists, which is never once its issue is done.
#pragma once

#include <memory>

#include "server/core/settings.hpp"

// Objects of later subsystems, completed in their own folders.
namespace quillory::room_control { class Control; }
namespace quillory::package_routes { class PackageRoutes; }
namespace quillory::plugin { struct SharedRegistry; }
namespace quillory::mesh { class MeshState; }
namespace quillory::tile_host { class TileHost; }
namespace quillory::accounts { class Sessions; }
namespace quillory::search { class PgPool; }

namespace quillory::core {

class OpenApiDoc;

struct State {
  Settings settings;  // as read at start-up

  // In the order the start-up builds them.
  std::shared_ptr<room_control::Control> rooms;
  std::shared_ptr<package_routes::PackageRoutes> package_routes;
  std::shared_ptr<plugin::SharedRegistry> plugins;  // fixed after start-up; a lock per plug-in
  std::shared_ptr<mesh::MeshState> mesh;
  std::shared_ptr<search::PgPool> pg_pool;           // connects lazily
  std::shared_ptr<tile_host::TileHost> tile_host;
  std::shared_ptr<const OpenApiDoc> openapi;          // immutable
  std::shared_ptr<accounts::Sessions> sessions;
};

}  // namespace quillory::core
