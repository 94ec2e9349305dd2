#include "platform/launch_env.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace tez::launch_env {
namespace {
std::vector<std::string>& own_names() {
    static std::vector<std::string> names;
    return names;
}
}  // namespace

void set_own(const char* name, const char* value) {
    if (std::getenv(name) != nullptr) return;
    setenv(name, value, 1);
    own_names().emplace_back(name);
}

GRef<GAppLaunchContext> context() {
    GRef<GAppLaunchContext> ctx(g_app_launch_context_new());
    for (const auto& name : own_names()) g_app_launch_context_unsetenv(ctx.get(), name.c_str());
    return ctx;
}

void drop_own() {
    for (const auto& name : own_names()) unsetenv(name.c_str());
    own_names().clear();
}

}  // namespace tez::launch_env
