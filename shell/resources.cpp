// Resources that outlive a call (watches, fetches, pending updates), by id handed to the page.
#include <cstring>
#include <map>
#include <mutex>

#include "shell/shell_state.hpp"

namespace tez::shell {
using namespace detail;

ResourceId resource_add(const char* kind, std::shared_ptr<void> resource, std::function<void()> on_close) {
    std::lock_guard lock(g_shell->res_mu);
    const ResourceId id = g_shell->next_resource++;
    g_shell->resources[id] = Resource{kind, std::move(resource), std::move(on_close)};
    return id;
}

std::shared_ptr<void> resource_get(const char* kind, ResourceId id) {
    std::lock_guard lock(g_shell->res_mu);
    auto it = g_shell->resources.find(id);
    if (it == g_shell->resources.end() || std::strcmp(it->second.kind, kind) != 0) return nullptr;
    return it->second.value;
}

namespace detail {
void close_all_resources() {
    std::map<ResourceId, Resource> all;
    {
        std::lock_guard lock(g_shell->res_mu);
        all.swap(g_shell->resources);
    }
    for (auto& [id, r] : all)
        if (r.on_close) r.on_close();
}
}  // namespace detail

bool resource_close(ResourceId id) {
    Resource r;
    {
        std::lock_guard lock(g_shell->res_mu);
        auto it = g_shell->resources.find(id);
        if (it == g_shell->resources.end()) return false;
        r = std::move(it->second);
        g_shell->resources.erase(it);
    }
    if (r.on_close) r.on_close();
    return true;
}

}  // namespace tez::shell
