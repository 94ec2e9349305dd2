// Shows the shell's folder picker once and prints its answer: "picked: PATH",
// "cancelled" or "error: TEXT". Usage: folder_picker_check [START]
#include <gtk/gtk.h>

#include <cstdio>

#include "folder_picker.hpp"

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    std::optional<std::filesystem::path> start;
    if (argc > 1) start = argv[1];
    tez::pick_folder_gtk("Choose folder for TEZ Helper files", start,
                         [](tez::Result<std::optional<std::filesystem::path>> r) {
                             if (!r)
                                 std::printf("error: %s\n", r.error().c_str());
                             else if (!*r)
                                 std::printf("cancelled\n");
                             else
                                 std::printf("picked: %s\n", (*r)->c_str());
                             gtk_main_quit();
                         });
    gtk_main();
}
