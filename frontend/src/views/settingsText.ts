// Fixed texts and small rules of the Settings page.
import { servicePageUrl } from "../api";
import type { LegacyVaultReason } from "../keys";

export const environments = [
  { value: "live", title: "Live site", icon: "mdi-earth" },
  { value: "staging", title: "Test system", icon: "mdi-flask-outline" },
  { value: "dev", title: "Dev host", icon: "mdi-link-edit" },
] as const;

export const themes = [
  { value: "light", title: "Light", icon: "mdi-white-balance-sunny" },
  { value: "system", title: "System", icon: "mdi-desktop-tower-monitor" },
  { value: "dark", title: "Dark", icon: "mdi-weather-night" },
] as const;

export const environmentTitle = (mode: string): string =>
  environments.find((e) => e.value === mode)?.title ?? mode;

/** The key block's line for a run that keeps its keys in the legacy vault, by why. */
export const legacyVaultNote: Record<LegacyVaultReason, string> = {
  "keychain-unavailable":
    "Keys are kept in the legacy vault for this run: no system keyring (Secret Service) is available.",
  "migration-failed": "Keys are kept in the legacy vault for this run: they could not be moved to the system keyring.",
};

export const DATA_DIR_BLOCKED = "Send back or discard your checked-out files before changing the data folder.";

export const dataDirBlockedReason = (fileCount: number): string => (fileCount > 0 ? DATA_DIR_BLOCKED : "");

/** The service's API key page on a host, always over HTTPS; undefined for a host the API client refuses. */
export const apiKeyPageUrl = (apiHost: string): string | undefined =>
  servicePageUrl(apiHost, "/settings/my-settings?action=copyApiKey");

export const CLEANUP_MIN = 1;
export const CLEANUP_MAX = 30;

/** Whether a typed clean-up threshold may be taken into the setting. */
export const cleanupValueAccepted = (v: number): boolean =>
  Number.isInteger(v) && v >= CLEANUP_MIN && v <= CLEANUP_MAX;
