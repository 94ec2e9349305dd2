import { defineStore } from "pinia";
import { computed, ref } from "vue";
import { makeNotice, type Notice } from "./notices";
import { bringToFront } from "./window";
import { message } from "../shell/plugins/dialog";
import { error as logError } from "../shell/log";

export const useNotificationsStore = defineStore("notifications", () => {
  /** Notices not yet taken by the page root's snackbar queue. */
  const queue = ref<Notice[]>([]);

  function success(text: string): void {
    queue.value.push(makeNotice("success", text));
  }
  function info(text: string): void {
    queue.value.push(makeNotice("info", text));
  }
  function warning(text: string): void {
    queue.value.push(makeNotice("warning", text));
  }

  /** Logs the text, then shows it in a native error dialog; resolves when the dialog closes. */
  async function error(text: string): Promise<void> {
    await logError(text);
    await bringToFront();
    await message(text, { title: "Error", kind: "error" });
  }

  /** The page root's snackbar queue takes the notices it shows out of the queue. */
  function setQueue(notices: Notice[]): void {
    queue.value = notices;
  }

  return { queue: computed(() => queue.value), success, info, warning, error, setQueue };
});
