// The page's process plugin: exit, and restart as a fresh process that does
// not see the start link again and takes over the single-instance name.
#include "deep_link/deep_link.hpp"
#include "shell/plugins/call_args.hpp"
#include "shell/plugins/factories.hpp"

namespace tez::shell::plugins {

Plugin process_plugin() {
    return Plugin{"process", {}, [](PluginCall& call) {
                      if (call.command == "exit") {
                          const Json& a = call.args();
                          int code = 0;
                          if (auto c = a.find("code"); c != a.end() && c->is_number_integer()) code = c->get<int>();
                          call.ok();
                          exit_app(code);
                      } else if (call.command == "restart") {
                          call.ok();
                          restart_app(deep_link::args_without_link(launch_args(), context().deep_link_schemes));
                      } else {
                          return false;
                      }
                      return true;
                  }};
}

}  // namespace tez::shell::plugins
