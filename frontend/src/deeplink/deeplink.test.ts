import { createPinia, setActivePinia } from "pinia";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installShell, removeShell, type FakeShell } from "../files/testing/fakeShell";
import { usePerfStore } from "../files/testing/fakeCore";
import type { EditRequest } from "./types";

vi.mock("../files/coreDeps", () => import("../files/testing/fakeCore"));

import { hasColdStartDeepLink, listenForDeepLinks, parseDeepLink } from ".";

let shell: FakeShell;
beforeEach(() => {
  setActivePinia(createPinia());
  shell = installShell();
});
afterEach(() => removeShell());

describe("parseDeepLink", () => {
  it("fills the defaults of a link with id and host only", () => {
    expect(parseDeepLink("vezovaded://edit?id=42&host=api.example.test")).toEqual({
      id: "42",
      host: "api.example.test",
      coll: "company",
      ref: "42",
      mode: "attachment",
    });
  });

  it("takes empty coll and ref as missing, the first of repeated keys, and form decoding", () => {
    expect(
      parseDeepLink("vezovaded://x?id=7&host=localhost%3A3000&coll=&ref=&id=8&mode=report&address=1+High+St%2C+Town&name=R%C3%A9sum%C3%A9.docx&other=1"),
    ).toEqual({
      id: "7",
      host: "localhost:3000",
      coll: "company",
      ref: "7",
      mode: "report",
      address: "1 High St, Town",
      name: "Résumé.docx",
    });
  });

  it.each([
    "vezovaded://edit?host=api.example.test",
    "vezovaded://edit?id=&host=api.example.test",
    "vezovaded://edit?id=1",
    "not a url?id=1&host=h",
    "/relative?id=1&host=h",
  ])("rejects %s", (url) => {
    expect(parseDeepLink(url)).toBeNull();
  });

  it("accepts any scheme, host part and path", () => {
    expect(parseDeepLink("https://anywhere.test/some/path?id=1&host=h&coll=jobs&ref=9")).toMatchObject({ coll: "jobs", ref: "9" });
  });
});

describe("listenForDeepLinks", () => {
  const infos = () => shell.messages("info");

  it("handles the start link as cold before subscribing, after bringing the window forward", async () => {
    const url = "vezovaded://edit?id=1&host=api.example.test&coll=jobs&ref=5";
    shell.handlers["plugin:deep-link|get_current"] = () => [url];
    const seen: EditRequest[] = [];
    const order: string[] = [];
    await listenForDeepLinks(async (req) => {
      order.push(`handler subscribed=${(shell.listening("deep-link://new-url") > 0)}`);
      seen.push(req);
    });
    expect(seen).toEqual([parseDeepLink(url)]);
    expect(order).toEqual(["handler subscribed=false"]);
    expect(infos()).toEqual([`[perf:open] deep-link received url=${url} mode=cold`]);
    expect(shell.names().slice(1, 3)).toEqual(["plugin:window|show", "plugin:window|set_focus"]);
    expect((shell.listening("deep-link://new-url") > 0)).toBe(true);
    expect(usePerfStore().deepLinkAt).not.toBeNull();
  });

  it("makes no handler call without a start link, and still subscribes", async () => {
    const handler = vi.fn(async () => {});
    await listenForDeepLinks(handler);
    expect(handler).not.toHaveBeenCalled();
    expect((shell.listening("deep-link://new-url") > 0)).toBe(true);
    expect(shell.names()).not.toContain("plugin:window|show");
  });

  it("handles a warm event's links one after the other; an unparseable one only warns", async () => {
    const done: string[] = [];
    let release!: () => void;
    await listenForDeepLinks(async (req) => {
      done.push(`start ${req.id}`);
      if (req.id === "2") await new Promise<void>((r) => (release = r));
      done.push(`end ${req.id}`);
    });
    const bad = "vezovaded://edit?host=h";
    shell.emit("deep-link://new-url", [bad, "vezovaded://e?id=2&host=h", "vezovaded://e?id=3&host=h"]);
    await vi.waitFor(() => expect(done).toEqual(["start 2"]));
    expect(shell.messages("warn")).toEqual([`Could not parse deep link: ${bad}`]);
    release();
    await vi.waitFor(() => expect(done).toEqual(["start 2", "end 2", "start 3", "end 3"]));
    expect(infos()[0]).toBe(`[perf:open] deep-link received url=${bad} mode=warm`);
  });

  it("lets a failing cold handler end the intake before the subscription", async () => {
    shell.handlers["plugin:deep-link|get_current"] = () => ["vezovaded://e?id=1&host=h"];
    await expect(listenForDeepLinks(async () => Promise.reject(new Error("boom")))).rejects.toThrow("boom");
    expect((shell.listening("deep-link://new-url") > 0)).toBe(false);
  });
});

describe("hasColdStartDeepLink", () => {
  it.each([
    [null, false],
    [[], false],
    [["vezovaded://e?id=1&host=h"], true],
  ])("%j gives %s", async (current, want) => {
    shell.handlers["plugin:deep-link|get_current"] = () => current;
    expect(await hasColdStartDeepLink()).toBe(want);
  });
});
