#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "commands/dispatch.hpp"
#include "lib/app.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "shell/plugins/plugins.hpp"

namespace tez {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    shell::AssetTable assets;
    std::optional<shell::AppContext> result;
    std::string panic;
};

void* build_context_on_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result = build_context(job->assets);
    } catch (const std::exception& e) {
        job->panic = e.what();
        std::fprintf(stderr, "thread 'context' panicked: %s\n", e.what());
    } catch (...) {
        job->panic = "unknown";
        std::fprintf(stderr, "thread 'context' panicked\n");
    }
    return nullptr;
}

shell::AppContext context_on_own_thread(shell::AssetTable assets) {
    ContextJob job{assets, std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t th;
    const int rc = pthread_create(&th, &attr, build_context_on_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::_Exit(101);
    }
    pthread_join(th, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "creating the generated application context failed with a panic\n");
        std::_Exit(101);
    }
    return std::move(*job.result);
}

// The log plugin: folder resolved and file opened before anything else runs.
Status init_logging() {
    auto dir = paths::resolve(paths::Dir::AppLog);
    if (!dir) return err(dir.error());
    if (auto st = log::init_file(*dir); !st) return st;
    log::set_page_sink([](const std::string& line, int level) {
        shell::emit("log://log", shell::Json{{"message", line}, {"level", level}});
    });
    return {};
}

}  // namespace

bool take_automation_flag(std::vector<std::string>& argv) {
    bool found = false;
    for (auto it = argv.begin() + (argv.empty() ? 0 : 1); it != argv.end();) {
        if (*it == "--automation") {
            found = true;
            it = argv.erase(it);
        } else {
            ++it;
        }
    }
    return found;
}

int run(std::vector<std::string> argv) {
    const bool automation = take_automation_flag(argv);

    if (auto st = init_logging(); !st) {
        std::fprintf(stderr, "error while building the application: log: %s\n", st.error().c_str());
        return 101;
    }

    shell::Builder builder;
    builder.automation = automation;
    builder.plugins = shell::plugins::in_registration_order();
    builder.invoke_handler = dispatch_command;
    builder.setup = setup_app;
    builder.window_event = handle_window_event;
    builder.second_instance = on_second_instance;
    builder.permission_check = shell::plugins::permission_check();

    shell::AppContext ctx = context_on_own_thread(shell::frontend::table());
    return shell::build_and_run(std::move(builder), std::move(ctx), std::move(argv));
}

}  // namespace tez
