#include <exception>
#include <cstdio>

#include "lib/app.hpp"

namespace {
int app_main(int argc, char** argv) { return tez::run(std::vector<std::string>(argv, argv + argc)); }
}  // namespace

int main(int argc, char** argv) {
    try {
        return app_main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fatal error: %s\n", e.what());
        return 101;
    } catch (...) {
        std::fprintf(stderr, "fatal error\n");
        return 101;
    }
}
