import { describe, expect, it, vi } from "vitest";

vi.mock("../api/config", () => ({
  serviceDomain: "example.test",
  liveApiHost: "api.example.test",
  stagingApiHost: "api-staging.example.test",
}));
import { apiKeyPageUrl, cleanupValueAccepted, dataDirBlockedReason, environmentTitle } from "./settingsText";

describe("settings texts", () => {
  it("the API key page is always reached over HTTPS, and only on a host the API client allows", () => {
    expect(apiKeyPageUrl("api.example.test")).toBe("https://api.example.test/settings/my-settings?action=copyApiKey");
    expect(apiKeyPageUrl("http://localhost:3000")).toBe("https://localhost:3000/settings/my-settings?action=copyApiKey");
    for (const foreign of ["evil.test", "https://evil.test", "api.example.test.evil.test", "", "HTTP://localhost"]) {
      expect(apiKeyPageUrl(foreign)).toBeUndefined();
    }
  });

  it("environment titles fall back to the raw mode", () => {
    expect(environmentTitle("staging")).toBe("Test system");
    expect(environmentTitle("qa")).toBe("qa");
  });

  it("the data folder is blocked while files are checked out", () => {
    expect(dataDirBlockedReason(1)).toBe("Send back or discard your checked-out files before changing the data folder.");
    expect(dataDirBlockedReason(0)).toBe("");
  });

  it("takes whole days from 1 to 30 only", () => {
    expect([0, 1, 30, 31, 2.5].map(cleanupValueAccepted)).toEqual([false, true, true, false, false]);
  });
});
