// The desktop program started under a display rig with folders of its own: HOME, the XDG
// data, config and runtime folders below one temporary folder, which is also its working
// directory (no backend there). fixed_ports() are the ports such a run takes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/product.h"
#include "support/child_process.h"
#include "support/display_rig.h"
#include "support/test_env.h"

namespace norvu::test {

struct ProgramFolders {
  TempDir dir{"norvu-deeplink"};
  ProgramFolders() {
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  }
  ChildOptions options(const DisplayRig& rig, std::vector<std::string> args) const {
    ChildOptions o;
    o.argv = {NORVU_DESKTOP_EXE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = rig.env();
    o.env["HOME"] = (dir / "home").string();
    o.env["XDG_DATA_HOME"] = (dir / "data").string();
    o.env["XDG_CONFIG_HOME"] = (dir / "config").string();
    o.env["XDG_RUNTIME_DIR"] = (dir / "run").string();
    o.cwd = dir.path().string();
    return o;
  }
};

inline std::vector<std::uint16_t> fixed_ports() {
  std::vector<std::uint16_t> ports{18741};
  if (core::kDebugBuild) ports.push_back(5173);
  return ports;
}

}  // namespace norvu::test
