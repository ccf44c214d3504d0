/*
 * Drives registration through run() against a temporary home directory and compares the files it
 * leaves byte for byte. A shared fixture points HOME and QUERAVEL_ROOT into that directory and
 * supplies a small file to act as the library. The tests cover a first and a repeated
 * registration, other plug-ins' entries, a registry that does not read, failures part-way, the
 * limits on the plug-in face and the lock. Expected registry text is put together from one entry
 * template, so a change of the entry's format is made there once.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "lib/fs/fs.hpp"
#include "queravel/ops/register.hpp"
#include "queravel/ops/run.hpp"
#include "tests/support/support.hpp"

namespace queravel::abi {
namespace {

namespace fs = std::filesystem;

// The exact bytes of the installed manifest, with sorted keys, two-space indent and a final
// newline. A changed verb, version or description has to be changed here as well.
constexpr std::string_view kManifest = R"({
  "binary": "libqueravel.so",
  "build": "cmake --build build --target queravel_plugin",
  "crate-type": "cdylib",
  "description": "Queravel, org activity trace and large-file plan: measures the org, renders the tile, publishes the mount",
  "environment": {
    "GITHUB_TOKEN": "read from env, else ~/.config/github-actions-api.env",
    "QUERAVEL_ROOT": "checkout the reports and snapshots live under"
  },
  "ffi_exports": {
    "lifecycle": [
      "yeb_plugin_name",
      "yeb_plugin_version",
      "yeb_plugin_description",
      "yeb_plugin_init",
      "yeb_plugin_destroy",
      "yeb_plugin_free_string"
    ],
    "operations": [
      "all",
      "activity",
      "bigfiles",
      "queue",
      "register",
      "tile"
    ],
    "tile": []
  },
  "integration": {
    "pastebin": {
      "mount": "queravel",
      "protocol": "jolv-tile/1"
    },
    "yeb": {
      "verbs": [
        "all",
        "activity",
        "bigfiles",
        "queue",
        "register",
        "tile"
      ]
    }
  },
  "name": "queravel",
  "source": "queravel/plugin/abi.cpp",
  "type": "ffi",
  "version": "0.1.0"
}
)";

// Our entry as written inside the registry array (indented one level).
std::string entry_text(const std::string& home) {
  // The text has no newline at its end and no comma, so the tests can place it after other entries
  // and close the array themselves.
  const std::string d = home + "/yeb-server/plugins/queravel";
  return R"(  {
    "binary": ")" + d + R"(/libqueravel.so",
    "description": "Queravel, org activity trace and large-file plan",
    "integration": {
      "pastebin": {
        "mount": "queravel",
        "protocol": "jolv-tile/1"
      },
      "yeb": {
        "verbs": [
          "all",
          "activity",
          "bigfiles",
          "queue",
          "register",
          "tile"
        ]
      }
    },
    "manifest": ")" + d + R"(/manifest.json",
    "name": "queravel",
    "path": ")" + d + R"(",
    "type": "ffi",
    "version": "0.1.0"
  })";
}

// Only the library file is created here. home and plugins are just paths until a test or a
// registration makes them, which lets a test check that a refused call created nothing.
struct Home {
  qy::testing::TempDir tmp;
  qy::testing::ScopedEnv env;
  fs::path home, plugins, lib;
  Home() {
    home = tmp.path() / "home";
    plugins = home / "yeb-server/plugins";
    lib = tmp.path() / "built.so";
    env.set("HOME", home.string());
    env.set("QUERAVEL_ROOT", (tmp.path() / "root").string());
    // The literal is split because E is a hex digit: written together, the \x escape would take it
    // in as well.
    EXPECT_TRUE(qy::fs::write_atomic(lib, "\x7f" "ELF stand-in"));
  }
  Answer reg(const std::string& args, bool from_plugin = false) {
    Context c;
    c.from_plugin = from_plugin;
    return run("register", args, c);
  }
  fs::path registry() const { return plugins / "yeb-plugin-registry.json"; }
  // A missing file reads as "?", which equals no expected text, so the comparison fails with a
  // readable message.
  std::string registry_text() const { return qy::fs::read_file(registry()).value_or("?"); }
};

TEST(Register, FirstAndSecondRegistration) {
  Home h;
  auto a = h.reg("--so " + h.lib.string());
  ASSERT_TRUE(a) << a.error();
  const std::string d = (h.plugins / "queravel").string();
  // Compared as JSON values, so the order of keys and the line breaks in this literal do not
  // matter.
  EXPECT_EQ(*a, nlohmann::json::parse(R"({"binary":")" + d + R"(/libqueravel.so",
      "commands":["all","activity","bigfiles","queue","register","tile"],"entries":1,
      "manifest":")" + d + R"(/manifest.json",
      "note":"yeb-server loads type=ffi entries at startup; each operation is a command",
      "registry":")" + h.registry().string() + "\"}"));
  EXPECT_EQ(qy::fs::read_file(h.plugins / "queravel/manifest.json").value_or("?"), kManifest);
  EXPECT_EQ(h.registry_text(), "[\n" + entry_text(h.home.string()) + "\n]\n");
  const fs::path installed = h.plugins / "queravel/libqueravel.so";
  EXPECT_EQ(qy::fs::read_file(installed).value_or("?"), "\x7f" "ELF stand-in");
  struct stat first{};
  ASSERT_EQ(::stat(installed.c_str(), &first), 0);
  // 0100 is the owner's execute bit.
  EXPECT_NE(first.st_mode & 0100, 0u);

  auto b = h.reg("--so " + h.lib.string());
  ASSERT_TRUE(b) << b.error();
  // Still 1: registering again replaces the plug-in's own entry instead of adding a second.
  EXPECT_EQ(b->at("entries"), 1);
  EXPECT_EQ(h.registry_text(), "[\n" + entry_text(h.home.string()) + "\n]\n");
  // Replaced by a new file, not rewritten in place.
  struct stat second{};
  ASSERT_EQ(::stat(installed.c_str(), &second), 0);
  // The inode number tells the two cases apart: writing into the existing file would keep it. With
  // a new file, a process that has the old library mapped keeps the old bytes.
  EXPECT_NE(first.st_ino, second.st_ino);
}

TEST(Register, ForeignEntriesKeepOrderAndMembers) {
  Home h;
  ASSERT_TRUE(qy::fs::make_dirs(h.plugins));
  // The keys of "other" are deliberately unsorted and one element is plain text, so both sorting
  // and dropping what is not an object would show up. The old queravel entry sits in the middle.
  ASSERT_TRUE(qy::fs::write_atomic(h.registry(),
      R"([{"zeta":1,"name":"other","alpha":[2]},{"name":"queravel","old":true},"a text",{"name":"third","type":"ffi"}])"));
  auto a = h.reg("--so " + h.lib.string());
  ASSERT_TRUE(a) << a.error();
  // Four entries before, less the old queravel one, plus the new one at the end, makes four.
  EXPECT_EQ(a->at("entries"), 4);
  const std::string foreign = R"([
  {
    "zeta": 1,
    "name": "other",
    "alpha": [
      2
    ]
  },
  "a text",
  {
    "name": "third",
    "type": "ffi"
  },
)";
  EXPECT_EQ(h.registry_text(), foreign + entry_text(h.home.string()) + "\n]\n");
  // The plug-in's entry is last by now, so another registration leaves the text unchanged.
  ASSERT_TRUE(h.reg("--so " + h.lib.string()));
  EXPECT_EQ(h.registry_text(), foreign + entry_text(h.home.string()) + "\n]\n");
}

TEST(Register, UnreadableRegistryIsKeptAside) {
  // The first text is valid JSON but an object where an array is needed; the second is an array
  // that fails to parse because of its trailing comma. Each gets a fresh home, so exactly one kept
  // file is expected.
  for (const std::string bad : {R"({"name":"other"})", R"([{"name":"other"},])"}) {
    Home h;
    ASSERT_TRUE(qy::fs::make_dirs(h.plugins));
    ASSERT_TRUE(qy::fs::write_atomic(h.registry(), bad));
    auto a = h.reg("--so " + h.lib.string());
    ASSERT_TRUE(a) << a.error();
    // Only the new entry counts: "other" is not rescued from the bad text, it survives in the file
    // kept aside.
    EXPECT_EQ(a->at("entries"), 1) << bad;
    std::vector<std::string> kept;
    const auto listed = qy::fs::list_dir(h.plugins);
    ASSERT_TRUE(listed);
    for (const auto& e : *listed)
      if (e.name.starts_with("yeb-plugin-registry.json.broken-")) kept.push_back(e.name);
    ASSERT_EQ(kept.size(), 1u) << bad;
    EXPECT_EQ(qy::fs::read_file(h.plugins / kept[0]).value_or("?"), bad);
    EXPECT_EQ(h.registry_text(), "[\n" + entry_text(h.home.string()) + "\n]\n");
  }
}

TEST(Register, Failures) {
  Home h;
  const fs::path installed = h.plugins / "queravel/libqueravel.so";
  auto missing = h.reg("--so " + (h.tmp.path() / "missing.so").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "copy " + (h.tmp.path() / "missing.so").string() + " \u2192 " + installed.string() +
                                 ": No such file or directory (os error 2)");
  // The plug-in's directory is made before the copy and the registry written after it, so a failed
  // copy leaves the directory but no entry for a library that is not there.
  EXPECT_TRUE(fs::is_directory(h.plugins / "queravel"));
  EXPECT_FALSE(fs::exists(h.registry()));

  // Without "so": beside this test program, then the root's two targets.
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  const std::string root = (h.tmp.path() / "root").string();
  // This relies on no library lying beside the test program, since that place is tried first.
  auto none = h.reg("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no libqueravel.so found; build it with `cmake --build build --target queravel_plugin` (tried " +
                              (here / "libqueravel.so").string() + ", " + root +
                              "/crates/target/release/libqueravel.so, " + root + "/crates/target/debug/libqueravel.so)");
  ASSERT_TRUE(qy::fs::make_dirs(h.tmp.path() / "root/crates/target/debug"));
  ASSERT_TRUE(qy::fs::write_atomic(h.tmp.path() / "root/crates/target/debug/libqueravel.so", "debug build"));
  // The release path is still absent, so the search falls through to the third candidate.
  EXPECT_EQ(find_shared_object(), h.tmp.path() / "root/crates/target/debug/libqueravel.so");
  ASSERT_TRUE(h.reg(""));
  EXPECT_EQ(qy::fs::read_file(installed).value_or("?"), "debug build");

  // The library is named and exists, so the missing HOME is the only thing left to fail.
  h.env.unset("HOME");
  auto no_home = h.reg("--so " + h.lib.string());
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "HOME is not set");
}

TEST(Register, ThePluginFaceRefusesSo) {
  Home h;
  auto a = h.reg("--so " + h.lib.string(), true);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "the so option is accepted only from the queravel command line");
  // The same option given as a JSON object must be refused too, not just the command-line form.
  auto j = h.reg(R"({"so":"/tmp/x.so"})", true);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error(), "the so option is accepted only from the queravel command line");
  // The refusal comes before any directory is made.
  EXPECT_FALSE(fs::exists(h.home));
  // Without "so" the plug-in face looks the library up like the program.
  auto none = h.reg("", true);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("no libqueravel.so found; ")) << none.error();
}

TEST(Register, WaitsForTheRegistryLock) {
  Home h;
  ASSERT_TRUE(qy::fs::make_dirs(h.plugins));
  // Holds the lock file that registration itself takes: the registry's path with ".lock" added.
  auto lock = qy::fs::FileLock::exclusive(h.registry().string() + ".lock");
  ASSERT_TRUE(lock);
  // launch::async forces a separate thread; a deferred call would not start until get() and
  // wait_for() would not report a timeout.
  auto later = std::async(std::launch::async, [&] { return h.reg("--so " + h.lib.string()); });
  // Checks made while the lock is held must not return early. The future is destroyed before the
  // lock and its destructor waits for the thread, which would still be waiting for the lock.
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(h.registry()));
  { auto release = std::move(*lock); }
  auto a = later.get();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->at("entries"), 1);
}

// A link planted at the lock's name: refused, nothing made where it points,
// the registry not written.
TEST(Register, ALinkAtTheRegistryLockIsRefused) {
  Home h;
  ASSERT_TRUE(qy::fs::make_dirs(h.plugins));
  const fs::path outside = h.tmp.path() / "made-by-the-lock";
  // The link's target does not exist, so an open that followed the link and created the file would
  // make it visible at that path.
  fs::create_symlink(outside, h.registry().string() + ".lock");
  auto a = h.reg("--so " + h.lib.string());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "lock " + h.registry().string() + ".lock: a symbolic link, not followed");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(h.registry()));
}

}  // namespace
}  // namespace queravel::abi
