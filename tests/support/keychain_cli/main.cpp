// keychain_cli COMMAND...
// Commands: status | get KEY | set KEY VALUE | delete KEY | ahead (starts the
// store's set-up on the blocking pool, as the program does at start-up) | pause
// (waits for a line on standard input) | --timeout-ms N (the limit of the
// commands after it).
// Prints one line for each command but --timeout-ms:
//   NAME MILLISECONDS ok|err TEXT
// A value read is reported by its length only, never printed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "keychain/keychain_commands.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void report(const std::string& name, Clock::time_point start, bool ok, const std::string& text) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::cout << name << ' ' << ms << ' ' << (ok ? "ok " : "err ") << text << std::endl;
}

void report(const std::string& name, Clock::time_point start, tez::Result<tez::Json, tez::CommandError> r) {
    if (!r) return report(name, start, false, tez::command_error_to_string(r.error()));
    if (r->is_string())
        return report(name, start, true,
                      "string of " + std::to_string(r->get_ref<const std::string&>().size()) + " bytes");
    report(name, start, true, r->dump());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::chrono::milliseconds limit = tez::keychain::kDefaultTimeout;
    std::size_t i = 0;
    auto need = [&](std::size_t n) {
        if (i + n >= args.size()) {
            std::cerr << "keychain_cli: " << args[i] << " needs " << n << " argument(s)\n";
            std::exit(2);
        }
    };
    for (; i < args.size(); ++i) {
        const std::string& cmd = args[i];
        const auto start = Clock::now();
        if (cmd == "--timeout-ms") {
            need(1);
            limit = std::chrono::milliseconds(std::stoll(args[++i]));
        } else if (cmd == "status") {
            auto s = tez::secure_storage_status(limit);
            report(cmd, start, true, tez::to_json(s).dump());
        } else if (cmd == "get") {
            need(1);
            report(cmd, start, tez::keychain_get(args[++i], limit));
        } else if (cmd == "set") {
            need(2);
            const std::string& key = args[++i];
            const std::string& value = args[++i];
            report(cmd, start, tez::keychain_set(key, value, limit));
        } else if (cmd == "delete") {
            need(1);
            report(cmd, start, tez::keychain_delete(args[++i], limit));
        } else if (cmd == "ahead") {
            tez::set_up_credential_store_ahead();
            report(cmd, start, true, "started");
        } else if (cmd == "pause") {
            std::cout << "paused" << std::endl;
            std::string line;
            std::getline(std::cin, line);
        } else {
            std::cerr << "keychain_cli: unknown command " << cmd << "\n";
            return 2;
        }
    }
    return 0;
}
