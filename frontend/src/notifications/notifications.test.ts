import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createPinia, setActivePinia } from "pinia";
import { useNotificationsStore } from "./store";
import {
  confirmClearLocalFiles,
  confirmDiscard,
  confirmDiscardGroup,
  confirmDiscardReport,
  confirmResetApp,
  confirmSendBack,
} from ".";
import { bringToFront } from "./window";
import { installShell, removeShell, type FakeShell } from "../testing/fakeShell";

let shell: FakeShell;
beforeEach(() => {
  setActivePinia(createPinia());
  shell = installShell({ "plugin:dialog|message": () => "Ok" });
});
afterEach(removeShell);

describe("notices", () => {
  it("queues each kind with its icon and time, in order", () => {
    const n = useNotificationsStore();
    n.success("Saved");
    n.warning("Careful");
    n.info("FYI");
    expect(n.queue).toEqual([
      { text: "Saved", color: "success", prependIcon: "mdi-check-circle-outline", timeout: 4000 },
      { text: "Careful", color: "warning", prependIcon: "mdi-alert-outline", timeout: 6000 },
      { text: "FYI", color: "info", prependIcon: "mdi-information-outline", timeout: 4000 },
    ]);
    expect(shell.logs).toEqual([]);
  });
});

describe("error notice", () => {
  it("logs first, brings the window forward, then waits for the dialog", async () => {
    let close!: () => void;
    shell.on("plugin:dialog|message", () => new Promise((r) => (close = () => r("Ok"))));
    const n = useNotificationsStore();
    let done = false;
    const p = n.error("Download failed").then(() => (done = true));
    await new Promise((r) => setTimeout(r, 0));
    expect(shell.names()).toEqual([
      "plugin:log|log",
      "plugin:window|unminimize",
      "plugin:window|show",
      "plugin:window|set_focus",
      "plugin:dialog|message",
    ]);
    expect(shell.calls[0][1]).toMatchObject({ level: 5, message: "Download failed" });
    expect(shell.calls.at(-1)![1]).toEqual({ message: "Download failed", title: "Error", kind: "error" });
    expect(done).toBe(false);
    close();
    await p;
    expect(n.queue).toEqual([]);
  });

  it("opens no dialog when the log write fails", async () => {
    shell.on("plugin:log|log", () => {
      throw "log gone";
    });
    await expect(useNotificationsStore().error("x")).rejects.toBe("log gone");
    expect(shell.names()).not.toContain("plugin:dialog|message");
  });
});

describe("bringToFront", () => {
  it("stops at the first refused step and swallows it", async () => {
    shell.on("plugin:window|show", () => {
      throw "Command plugin:window|show not allowed by ACL";
    });
    await expect(bringToFront()).resolves.toBeUndefined();
    expect(shell.names()).toEqual(["plugin:window|unminimize", "plugin:window|show"]);
    expect(shell.calls[0][1]).toEqual({ label: "main" });
  });
});

describe("confirmations", () => {
  it.each([
    [() => confirmSendBack("a.docx"), "Confirm return", "info", 'Send "a.docx" back to TEZ? This will upload your changes and unlock the file.'],
    [() => confirmDiscard("a.docx"), "Confirm discard", "warning", 'Discard "a.docx"? The local copy will be deleted and the file unlocked in TEZ.'],
    [() => confirmDiscardGroup("Valuations 1234", ["TEZ at api.example.test"]), "Confirm discard all", "warning", "Discard all files for Valuations 1234? Local copies will be deleted and locked files unlocked on TEZ at api.example.test."],
    [() => confirmDiscardGroup("Dev/Valuations 1234", ["the Dev system at a.test", "the Dev system at b.test", "the Dev system at c.test"]), "Confirm discard all", "warning", "Discard all files for Dev/Valuations 1234? Local copies will be deleted and locked files unlocked on the Dev system at a.test, the Dev system at b.test and the Dev system at c.test."],
    [() => confirmDiscardReport("Valuations 1234"), "Confirm discard report", "warning", "Discard the report and its attachments for Valuations 1234? Other editing files will be kept. The local copies will be deleted and the report unlocked in TEZ."],
    [confirmClearLocalFiles, "Clear local files", "warning", "Clear all checked-out files and delete the downloaded copies? Your settings and API keys are kept. Any files still locked in TEZ must be unlocked there."],
    [confirmResetApp, "Reset app", "warning", "Reset the app? This deletes all checked-out files and downloads and clears your settings and API keys. The app will restart."],
    [() => confirmClearLocalFiles(1), "Clear local files", "warning", "Clear all checked-out files and delete the downloaded copies? Your settings and API keys are kept. Any files still locked in TEZ must be unlocked there. 1 of the copies holds changes that were never sent back: those changes will be lost. Files still open in an editor are kept."],
    [() => confirmClearLocalFiles(2), "Clear local files", "warning", "Clear all checked-out files and delete the downloaded copies? Your settings and API keys are kept. Any files still locked in TEZ must be unlocked there. 2 of the copies hold changes that were never sent back: those changes will be lost. Files still open in an editor are kept."],
    [() => confirmResetApp(1), "Reset app", "warning", "Reset the app? This deletes all checked-out files and downloads and clears your settings and API keys. The app will restart. 1 of the copies holds changes that were never sent back: those changes will be lost. Files still open in an editor are kept."],
  ] as const)("%#: asks Yes/No after bringing the window forward", async (ask, title, kind, message) => {
    shell.on("plugin:dialog|message", () => "Yes");
    expect(await ask()).toBe(true);
    expect(shell.names().slice(0, 3)).toEqual(["plugin:window|unminimize", "plugin:window|show", "plugin:window|set_focus"]);
    expect(shell.calls.at(-1)).toEqual(["plugin:dialog|message", { message, title, kind, buttons: "YesNo" }]);
  });

  it("grants only an exact Yes", async () => {
    for (const [reply, want] of [["Yes", true], ["No", false], ["yes", false], [null, false]] as const) {
      shell.on("plugin:dialog|message", () => reply);
      expect(await confirmSendBack("f")).toBe(want);
    }
  });

  it("fails when the dialog cannot open", async () => {
    shell.on("plugin:dialog|message", () => {
      throw "no display";
    });
    await expect(confirmResetApp()).rejects.toBe("no display");
  });
});
