#pragma once
// Our native dialogs open now, for the hang watchdog (window.cpp), which ends
// no web process while any is. Main thread only. It needs nothing else of the
// shell, so the folder picker still builds on its own (its test program).
namespace tez::shell {

inline unsigned g_native_dialogs = 0;

// Counts a dialog as open for as long as it lives.
class NativeDialogOpen {
public:
    NativeDialogOpen() { ++g_native_dialogs; }
    ~NativeDialogOpen() { --g_native_dialogs; }
    NativeDialogOpen(const NativeDialogOpen&) = delete;
    NativeDialogOpen& operator=(const NativeDialogOpen&) = delete;
};

}  // namespace tez::shell
