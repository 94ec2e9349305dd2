// The shell's resources plugin: the page ends a watch, a fetch or a store
// handle by closing its resource id.
#include "shell/plugins/call_args.hpp"
#include "shell/plugins/factories.hpp"

namespace tez::shell::plugins {

Plugin resources_plugin() {
    return Plugin{"resources", {}, [](PluginCall& call) {
                      if (call.command != "close") return false;
                      auto rid = uint_arg(call, "rid");
                      if (!rid) {
                          call.fail(rid.error());
                      } else if (!resource_close(static_cast<ResourceId>(*rid))) {
                          call.fail("resource id " + std::to_string(*rid) + " is invalid");
                      } else {
                          call.ok();
                      }
                      return true;
                  }};
}

}  // namespace tez::shell::plugins
