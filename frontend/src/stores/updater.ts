import { defineStore } from "pinia";
import { ref } from "vue";
import { Channel, invoke } from "../shell/core";
import { textOf } from "../errors";
import { relaunch } from "../shell/plugins/process";
import * as log from "../shell/log";
import { useFilesStore } from "./files";
import { useNotificationsStore } from "../notifications/store";
import { readOnly } from "./readOnly";

/** What the updater plugin's `check` answers when something newer is offered. */
export interface UpdateDescription {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

export type CheckResult = "idle" | "available" | "up-to-date" | "error";

export interface CheckOptions {
  silent?: boolean;
}


// Kept outside the reactive state: a resource handle of the host, not something to render.
let pendingUpdate: UpdateDescription | null = null;

export const useUpdaterStore = defineStore("updater", () => {
  const updateAvailable = ref(false);
  const availableVersion = ref<string | null>(null);
  const checking = ref(false);
  const downloading = ref(false);
  const lastCheckResult = ref<CheckResult>("idle");

  async function checkForUpdate(options: CheckOptions = {}): Promise<void> {
    if (checking.value) return;
    checking.value = true;
    try {
      let update: UpdateDescription | null;
      try {
        update = await invoke<UpdateDescription | null>("plugin:updater|check");
      } catch (e) {
        void log.warn(`Update check failed: ${textOf(e)}`);
        lastCheckResult.value = "error";
        return;
      }
      if (update) {
        void log.info(`Update available: ${update.currentVersion} → ${update.version}`);
        pendingUpdate = update;
        availableVersion.value = update.version;
        updateAvailable.value = true;
        lastCheckResult.value = "available";
      } else {
        if (!options.silent) void log.info("Helper is up to date");
        pendingUpdate = null;
        updateAvailable.value = false;
        availableVersion.value = null;
        lastCheckResult.value = "up-to-date";
      }
    } finally {
      checking.value = false;
    }
  }

  async function installUpdate(): Promise<void> {
    const update = pendingUpdate;
    if (!update || downloading.value) return;
    if (useFilesStore().fileCount > 0) {
      useNotificationsStore().warning("Send back or discard your checked-out files before updating.");
      return;
    }
    downloading.value = true;
    try {
      await log.info("Downloading and installing update…");
      // Progress is not shown; the channel only satisfies the plugin's signature.
      const onEvent = new Channel<unknown>();
      try {
        await invoke("plugin:updater|download_and_install", { rid: update.rid, onEvent });
      } finally {
        onEvent.close();
      }
      await log.info("Update installed, relaunching");
      await relaunch();
    } catch (e) {
      void log.warn(`Update install failed: ${textOf(e)}`);
      downloading.value = false;
      await useNotificationsStore().error("Update failed to install. Please try again later.");
    }
  }

  return {
    updateAvailable: readOnly(updateAvailable),
    availableVersion: readOnly(availableVersion),
    checking: readOnly(checking),
    downloading: readOnly(downloading),
    lastCheckResult: readOnly(lastCheckResult),
    checkForUpdate,
    installUpdate,
  };
});

/** Forgets the pending update; for tests, which start each case with a fresh store. */
export function resetPendingUpdate(): void {
  pendingUpdate = null;
}
