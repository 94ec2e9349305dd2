// Stand-ins for the page's shared modules (errors, timer, notices, settings,
// perf, API client), used in place of ../coreDeps by the files tests. They
// reach the fake bridge the way the real ones do.
import { defineStore } from "pinia";
import { computed, reactive, ref } from "vue";
import { invoke } from "../../shell/core";
import { debug, info } from "../../shell/log";

export const liveApiHost = "api.example.test";
export const stagingApiHost = "api-staging.example.test";

export class AppError extends Error {
  override readonly name = "AppError";
  constructor(
    readonly code: string,
    readonly userMessage: string,
    override readonly cause?: string,
  ) {
    super(userMessage);
  }
}

export const toUserMessage = (e: unknown): string =>
  e instanceof AppError ? e.userMessage : e instanceof Error ? e.message : String(e);

// The host's coded failure texts as the page's error value, in brief.
function toAppError(e: unknown, fallback: string): AppError {
  const text = String(e);
  const m = /^([A-Z_]+)::([\s\S]*)$/.exec(text);
  if (m?.[1] === "AUTH_MISSING") return new AppError("AUTH_MISSING", "Authentication failed \u2014 check your API key", text);
  if (m) return new AppError(m[1], m[2] || text, text);
  return new AppError(fallback, text, text);
}

export function createPerfTimer(label: string) {
  const tail = (d?: string) => (d ? ` (${d})` : "");
  return {
    mark: (step: string, d?: string) => void debug(`[perf:${label}] ${step} +0ms (total +0ms)${tail(d)}`),
    info: (step: string, d?: string) => void info(`[perf:${label}] ${step} total 0ms${tail(d)}`),
    total: () => 0,
  };
}

export function environmentOf(host: string | null | undefined): "live" | "staging" | "dev" {
  if (host === stagingApiHost) return "staging";
  if (host && host !== liveApiHost) return "dev";
  return "live";
}

export function environmentLabel(host: string | null | undefined): "Staging" | "Dev" | undefined {
  const env = environmentOf(host);
  return env === "staging" ? "Staging" : env === "dev" ? "Dev" : undefined;
}

export const useAppStore = defineStore("app", () => {
  const serverMode = ref<"live" | "staging" | "dev">("live");
  const devApiHost = ref("");
  const localFileDir = ref("/data");
  const keys = reactive({ live: "key-live", staging: "key-staging", dev: "key-dev" });
  const apiHost = computed(() =>
    serverMode.value === "live" ? liveApiHost : serverMode.value === "staging" ? stagingApiHost : devApiHost.value,
  );
  const hostChanges = ref<string[]>([]);
  async function tokenForHost(host: string): Promise<string> {
    return keys[environmentOf(host)];
  }
  async function updateHostFromDeepLink(host: string): Promise<boolean> {
    if (!host || host === apiHost.value) return true;
    hostChanges.value.push(host);
    if (host === liveApiHost) serverMode.value = "live";
    else if (host === stagingApiHost) serverMode.value = "staging";
    else {
      devApiHost.value = host;
      serverMode.value = "dev";
    }
    return true;
  }
  return { serverMode, devApiHost, localFileDir, keys, apiHost, hostChanges, tokenForHost, updateHostFromDeepLink };
});

export interface SeenNotice {
  kind: "success" | "info" | "warning" | "error";
  text: string;
}

export const useNotificationsStore = defineStore("notifications", () => {
  const seen = ref<SeenNotice[]>([]);
  const push = (kind: SeenNotice["kind"]) => (text: string) => void seen.value.push({ kind, text });
  // The user closes the dialog at once.
  async function error(text: string): Promise<void> {
    seen.value.push({ kind: "error", text });
  }
  return { seen, success: push("success"), info: push("info"), warning: push("warning"), error };
});

export const usePerfStore = defineStore("perf", () => {
  const deepLinkAt = ref<number | null>(null);
  const markDeepLinkArrival = () => {
    deepLinkAt.value = performance.now();
  };
  const consumeDeepLinkArrival = () => {
    const at = deepLinkAt.value;
    deepLinkAt.value = null;
    return at;
  };
  return { deepLinkAt, markDeepLinkArrival, consumeDeepLinkArrival };
});

export function buildBaseUrl(host: string): string {
  if (host.includes("not-allowed")) throw new AppError("NETWORK_ERROR", `Host not allowed: ${host}`);
  return `https://${host}`;
}

export function servicePageUrl(host: string, path: string): string | undefined {
  try {
    return `https://${buildBaseUrl(host).slice("https://".length)}${path}`;
  } catch {
    return undefined;
  }
}

export const attachmentsZipUrl = (host: string, coll: string, ref: string): string =>
  `${buildBaseUrl(host)}/api/attachment/helper-zip/${encodeURIComponent(coll)}/${encodeURIComponent(ref)}?imageQuality=resized`;

export async function downloadAttachment(host: string, key: string, id: string, destDir: string) {
  const url = `${buildBaseUrl(host)}/api/attachment/${encodeURIComponent(id)}/edit`;
  try {
    return await invoke<{ localPath: string; filename: string; mimetype: string; size: number }>("download_file", {
      url,
      authToken: key,
      destDir,
    });
  } catch (e) {
    throw toAppError(e, "DOWNLOAD_FAILED");
  }
}

export async function replaceAttachment(
  host: string,
  key: string,
  id: string,
  localPath: string,
  filename: string,
  mimetype: string,
) {
  const url = `${buildBaseUrl(host)}/api/attachment/${encodeURIComponent(id)}/replace`;
  let r: { sentSize?: unknown; sentMtimeNs?: unknown; sentCtimeNs?: unknown; sentFileId?: unknown } | null;
  try {
    r = await invoke("upload_file", { url, authToken: key, localPath, filename, mimetype });
  } catch (e) {
    throw toAppError(e, "UPLOAD_FAILED");
  }
  return r && typeof r.sentSize === "number" && typeof r.sentMtimeNs === "string"
    ? {
        sentSize: r.sentSize,
        sentMtimeNs: r.sentMtimeNs,
        ...(typeof r.sentCtimeNs === "string" ? { sentCtimeNs: r.sentCtimeNs } : {}),
        ...(typeof r.sentFileId === "string" ? { sentFileId: r.sentFileId } : {}),
      }
    : null;
}

/** The unlock goes to the fake bridge as the command "test:unlock"; a failure there is an AppError. */
export async function unlockAttachment(host: string, key: string, id: string) {
  buildBaseUrl(host);
  try {
    await invoke("test:unlock", { host, key, id });
  } catch (e) {
    throw toAppError(e, "UNLOCK_FAILED");
  }
}
